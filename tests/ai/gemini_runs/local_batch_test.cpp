// Batches on a local AI server (a fake OpenAI-compatible one): the media after
// their identity tokens, further attempts that name what was wrong, the attempt
// limit, and failures that end the batch.

#include "ai/gemini_runs/local_batch.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/gemini_runs/api_batch_fixture.h"
#include "lib/json/write.h"
#include "support/fake_http.h"

namespace quillet::ai::gemini_runs {
namespace {

using Strings = std::vector<std::string>;

// One streamed chat answer with its content and token counts.
std::string local_sse_answer(const std::string& content) {
  json::Value delta = json::Object{{"content", json::Value(content)}};
  json::Value choice = json::Object{{"delta", delta}, {"finish_reason", json::Value("stop")}};
  json::Value usage = json::Object{{"prompt_tokens", json::Value(7)}, {"completion_tokens", json::Value(3)}};
  // A blank line ends each server-sent event, so the JSON chunk and the closing [DONE] marker
  // arrive as two events. The usage is fixed at 7 prompt and 3 completion tokens per answer, which
  // the token sums expected below depend on.
  return "data: " + json::write_compact(json::Object{{"choices", json::Array{choice}}, {"usage", usage}}) +
         "\n\ndata: [DONE]\n\n";
}

// Builds answer content with one row per token. The filename field carries the identity token, not
// the bare file name: "QL-AI-a.jpg" gives the title "Local QL-AI-a.jpg". An empty list gives
// {"rows":[]}.
std::string rows_for(const Strings& tokens) {
  json::Array rows;
  for (const std::string& token : tokens)
    rows.push_back(json::Object{{"filename", json::Value(token)},
                                {"title", json::Value("Local " + token)},
                                {"description", json::Value("Seen " + token)},
                                {"keywords", json::Array{json::Value("field")}}});
  return json::write_compact(json::Object{{"rows", json::Value(std::move(rows))}});
}

// Runs a batch against a scripted chat server: answers queued by the test are handed out one per
// request, in order, and a request that finds the queue empty gets a 500. The handler runs on the
// server's side while the test thread is inside run_local_batch, so the queue is reached only
// under local_mu_.
class LocalAiBatchTest : public test::GeminiBatchFixture {
 protected:
  void SetUp() override {
    GeminiBatchFixture::SetUp();
    local_.on([this](const httplib::Request& req, httplib::Response& res) {
      // Runs before the lock is taken, so a hook may itself call answer() without deadlocking. The
      // hook is not guarded by the mutex, so set it before the batch starts.
      if (on_request_) on_request_();
      std::optional<std::string> content;
      {
        std::lock_guard lock(local_mu_);
        if (!contents_.empty()) {
          content = contents_.front();
          contents_.pop_front();
        }
      }
      // The content is taken before the path is checked, so a request to another path also uses up
      // a queued answer.
      if (req.path != "/v1/chat/completions" || !content) {
        res.status = 500;
        res.set_content(R"({"error":"model crashed"})", "application/json");
        return;
      }
      test::reply_in_pieces(res, "text/event-stream", {local_sse_answer(*content)});
    });
  }
  // The numbers are positions in the job's items, so call make_job first. Batch index 0 shows up
  // as "batch 1" in the messages.
  GeminiBatch local_batch(const std::vector<std::size_t>& items) {
    GeminiBatch b = batch(0, items, AiTransport::local);
    b.settings.local_ai.provider = "ollama";
    // The handler answers only /v1/chat/completions, so the base address has to end in /v1.
    b.settings.local_ai.base_url = local_.base() + "/v1";
    b.settings.local_ai.model = "vision-model";
    b.settings.local_ai.reasoning_effort = "auto";
    return b;
  }
  void answer(std::vector<std::string> contents) {
    std::lock_guard lock(local_mu_);
    for (auto& c : contents) contents_.push_back(std::move(c));
  }
  // Keeps the bodies of requests that were answered with a 500 too, so the size counts attempts
  // sent, not answers received.
  Strings chat_bodies() {
    Strings out;
    for (auto& r : local_.requests()) out.push_back(r.body);
    return out;
  }

  test::FakeHttpServer local_;
  std::mutex local_mu_;
  std::deque<std::string> contents_;
  std::function<void()> on_request_;
};

TEST_F(LocalAiBatchTest, ARefusedAnswerIsAskedAgainWithItsReasonsAndTokensAddUp) {
  make_job({"a.jpg", "b.jpg"});
  // The first answer is well-formed JSON but has no row for either item, so it is refused for its
  // content; the second covers both tokens.
  answer({R"({"rows":[]})", rows_for({"QL-AI-a.jpg", "QL-AI-b.jpg"})});
  GeminiBatch b = local_batch({0, 1});
  run_local_batch(*services_, b);

  const Strings bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The first turn: each item's token, then its image, then the photo rules.
  json::Value first = test::parse_json(bodies[0]);
  // The media are in the last message, so any messages before it are passed over.
  const json::Array& parts = first.find("messages")->as_array().back().find("content")->as_array();
  Strings kinds;
  for (const json::Value& part : parts) {
    const json::Value* text = part.find("text");
    // Forty characters is exactly the length of "Quillet identity token for the following", which
    // cuts off the part that differs per item. A part without text is listed by its type.
    kinds.push_back(text ? text->as_string().substr(0, 40) : part.find("type")->as_string());
  }
  // Two items give two parts each, plus one for the rules: 5. It must be an ASSERT because the
  // lines below index up to kinds[4].
  ASSERT_EQ(kinds.size(), 5u);
  EXPECT_EQ((Strings{kinds[0], kinds[1], kinds[2], kinds[3]}),
            (Strings{"Quillet identity token for the following", "image_url",
                     "Quillet identity token for the following", "image_url"}));
  EXPECT_TRUE(kinds[4].starts_with("PHOTO RULES")) << kinds[4];
  EXPECT_NE(bodies[0].find("media: QL-AI-b.jpg"), std::string::npos);
  EXPECT_EQ(bodies[0].find("The previous answer was invalid"), std::string::npos);
  EXPECT_NE(bodies[1].find("The previous answer was invalid"), std::string::npos);

  EXPECT_EQ(item_states(), (Strings{"validated|-", "validated|-"}));
  auto stored = db::require_automation_job(services_->catalog(), job_.id);
  ASSERT_TRUE(stored.ok() && stored->items[1].result);
  EXPECT_EQ(stored->items[1].result->title, "Local QL-AI-b.jpg");
  // Attempts report nothing of their own; the batch reports the tokens of both.
  const std::vector<test::RunEvent> seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "Local AI batch 1 completed.");
  // The refused answer's tokens count as well: 2 x 7 = 14 in and 2 x 3 = 6 out.
  EXPECT_EQ(seen[0].details, R"({"batch":1,"inputTokens":14,"outputTokens":6})");
}

TEST_F(LocalAiBatchTest, ACancelledRunRecordsNoFailure) {
  make_job({"a.jpg"});
  // The stop is requested while the only request is being handled, and no answer is queued, so the
  // server then replies 500. The batch must put the cancel before that failure: no event, no
  // second request, and the item keeps its "ready" state without an error.
  on_request_ = [this] { cancel_.request_stop(); };
  GeminiBatch b = local_batch({0});
  run_local_batch(*services_, b);
  EXPECT_EQ(chat_bodies().size(), 1u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(item_states(), Strings{"ready|-"});
}

struct LocalFailureCase {
  std::string name;
  // When unset, max_attempts decides; when set, it wins, with 0 counted as 1.
  std::optional<std::uint64_t> local_max_attempts;
  std::uint64_t max_attempts;
  std::string model;
  std::optional<std::string> answer;  // every answer's content; none: the server fails
  // Requests expected at the server. With no local limit and max_attempts 9 this is 5, the cap;
  // with an empty model it is 0, since the settings are refused before anything is sent.
  std::size_t requests;
  std::string error_prefix;
};

// One row of three: refused by the row check.
const std::string kShortRows = rows_for({"QL-AI-a.jpg"});

// Must stay below kShortRows: globals in one source file are initialised in order of definition,
// and these rows copy its value.
const std::vector<LocalFailureCase> kLocalFailureCases = {
    {"AttemptsFallBackToMaxAttemptsCappedAtFive", std::nullopt, 9, "vision-model", kShortRows, 5,
     "quillet:localAiResponseInvalid|"},
    {"LocalAttemptsWinOverMaxAttempts", 2, 4, "vision-model", kShortRows, 2, "quillet:localAiResponseInvalid|"},
    {"ZeroAttemptsMeanOne", 0, 3, "vision-model", kShortRows, 1, "quillet:localAiResponseInvalid|"},
    {"AnswersThatAreNotJsonAreAskedAgain", std::nullopt, 3, "vision-model", "not json", 3,
     "quillet:localAiResponseInvalid|quillet:localAiResponseInvalid|"},
    {"AServerFailureIsNotRetried", std::nullopt, 3, "vision-model", std::nullopt, 1, "quillet:"},
    {"InvalidSettingsSendNothing", std::nullopt, 3, "", kShortRows, 0, "quillet:localAiSettingsInvalid"},
};

class LocalAiBatchFailure : public LocalAiBatchTest, public ::testing::WithParamInterface<LocalFailureCase> {};

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LocalAiBatchFailure, ::testing::ValuesIn(kLocalFailureCases),
                         [](const auto& info) { return info.param.name; });

TEST_P(LocalAiBatchFailure, TheBatchFailsAfterItsAttemptsWithTheLastReasons) {
  const LocalFailureCase& c = GetParam();
  make_job({"a.jpg", "b.jpg", "c.jpg"});
  // Six answers are one more than the cap of five, so the queue can't run dry and turn a refused
  // answer into a server failure. Without an answer the queue stays empty and the first request
  // gets the 500.
  if (c.answer) answer(Strings(6, *c.answer));
  GeminiBatch b = local_batch({0, 1, 2});
  b.settings.local_max_attempts = c.local_max_attempts;
  b.settings.max_attempts = c.max_attempts;
  b.settings.local_ai.model = c.model;
  run_local_batch(*services_, b);

  EXPECT_EQ(chat_bodies().size(), c.requests);
  const Strings failed = events_of({"batch_failed"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("batch_failed: Batch 1: " + c.error_prefix)) << failed[0];
  // The failure belongs to the whole batch, so each of its three items carries the same error
  // prefix as the event, even a.jpg, which had a row in kShortRows.
  for (const std::string& state : item_states()) EXPECT_TRUE(state.starts_with("failed|" + c.error_prefix)) << state;
  EXPECT_TRUE(events_of({"batch_completed"}).empty());
}

}  // namespace
}  // namespace quillet::ai::gemini_runs
