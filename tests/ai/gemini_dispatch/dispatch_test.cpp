/*
 * Sends single requests through dispatch_gemini_request and checks how it chooses, rotates and
 * waits for keys. A call scans the usable keys from an offset: a 429 or 401 marks the key's row
 * and moves on to the next key, a server or local failure is retried after a pause, and a 400 ends
 * the call. Row states live in the catalog and busy keys in the shared gates, so both carry over
 * from one run to the next within a test. Scripted replies set the failures; stages, notes, pauses
 * and recorded requests show the path taken. Time is simulated except in the last test.
 */
#include "ai/gemini_dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <fstream>
#include <thread>

#include "ai/gemini_dispatch/key_pool_fixture.h"
#include "lib/json/write.h"
#include "support/wait.h"

namespace quillet::ai::gemini_dispatch {

using gemini_api::GeminiAnswer;

namespace {

// A record that holds a stop token cannot be made without one: a use that left it
// out would get a token that never stops.
static_assert(!std::is_constructible_v<GeminiDispatchRequest, const GeminiAutomationSettings&, std::string_view,
                                       std::optional<std::string_view>, const json::Value&,
                                       const GeminiRequestMedia&, uint64_t>);

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using test::ScriptedReply;

// The stage list shows the shape of a call: "waiting" opens a search for a key and "sending" marks
// a request going out. Two "sending" in a row therefore mean a rotation without a pause. Both
// lists grow across runs until a test clears them.
class GeminiDispatch : public test::KeyPoolFixture {
 protected:
  Result<GeminiAnswer> run(const GeminiRequestMedia& media = {}, uint64_t offset = 0,
                           std::optional<std::string_view> instruction = std::nullopt) {
    GeminiKeyPool p = pool();
    return dispatch_gemini_request(
        p, GeminiDispatchRequest{settings_, "Describe it.", instruction, schema_, media, offset, stop_.get_token(),
                                 [this](std::string_view s) { stages_.emplace_back(s); },
                                 [this](std::string m) { notes_.push_back(std::move(m)); }});
  }

  GeminiAutomationSettings settings_ = [] {
    GeminiAutomationSettings s;
    s.model = "gemini-3-flash";
    s.thinking_level = "auto";
    return s;
  }();
  json::Value schema_ = json::Object{{"type", json::Value("object")}};
  std::stop_source stop_;
  Strings stages_, notes_;
};

TEST_F(GeminiDispatch, RateLimitedKeyCoolsDownAndTheNextKeyAnswers) {
  add_key("a", "A");
  add_key("b", "B");
  script("a", {{429, R"({"error":{"message":"Slow down."}})", "7200"}});
  auto answer = run();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->text, "answer from AIzaKey-b");
  EXPECT_EQ(answer->prompt_tokens, 10u);
  EXPECT_EQ(notes_, Strings{"A is rate-limited; trying another key."});
  // Moving from a to b happens inside one pass, so "waiting" appears once and no pause is
  // recorded.
  EXPECT_EQ(stages_, (Strings{"waiting", "sending", "sending"}));
  GeminiApiKey a = row("a"), b = row("b");
  EXPECT_EQ(a.state, "cooldown");
  EXPECT_EQ(a.cooldown_until_utc, "2026-01-01T01:00:00+00:00") << "Retry-After 7200 is held to an hour";
  EXPECT_EQ(a.last_error, "Gemini API 429: Slow down.");
  EXPECT_EQ(b.state, "ready");
  EXPECT_EQ(b.cooldown_until_utc, std::nullopt);
  EXPECT_TRUE(pauses().empty());

  // A later call passes over the cooling key without a word.
  notes_.clear();
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(generation_keys(), (Strings{"AIzaKey-a", "AIzaKey-b", "AIzaKey-b"}));
  EXPECT_TRUE(notes_.empty());
}

// A 400 is blamed on the request, not the key: b is not tried, and a's row keeps its initial state
// with no check time. The run of spaces in the service's message is folded to one in the error.
TEST_F(GeminiDispatch, AClientErrorEndsTheCallAndWritesNoRow) {
  add_key("a", "A");
  add_key("b", "B");
  script("a", {{400, R"({"error":{"message":"Bad   request."}})"}});
  auto answer = run();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Gemini API 400: Bad request.");
  EXPECT_EQ(row("a").state, "unchecked");
  EXPECT_EQ(row("a").last_checked_at_utc, std::nullopt);
  EXPECT_EQ(generation_keys(), Strings{"AIzaKey-a"});
  EXPECT_TRUE(notes_.empty());
}

TEST_F(GeminiDispatch, ServerFailuresAreRetriedTwiceAfterFiveAndTenSeconds) {
  add_key("a", "A");
  script("a", {{503}, {503}, {503}});
  auto answer = run();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Gemini API 503: Service Unavailable");
  const std::string note = "Gemini API: Gemini API 503: Service Unavailable; retrying.";
  EXPECT_EQ(notes_, (Strings{note, note}));
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{5s, 10s}));
  // A retry starts a new search for a key, so "waiting" is reported again before each of the three
  // sends.
  EXPECT_EQ(stages_, (Strings{"waiting", "sending", "waiting", "sending", "waiting", "sending"}));
  EXPECT_EQ(row("a").state, "unchecked") << "a transient failure says nothing about the key";
}

TEST_F(GeminiDispatch, RotationsDoNotUseUpRetries) {
  add_key("a", "A");
  add_key("b", "B");
  // Key a's 429 moves the call to b at once, and b's 500 then uses the first retry. Had the
  // rotation counted as a retry, the pause would be 10 s, the second step, instead of 5 s. After
  // the pause a is still cooling for 55 s more, so b is asked again and answers.
  script("a", {{429}});
  script("b", {{500}});
  // The classification form: arguments in a row, notes dropped, no stages.
  GeminiKeyPool p = pool();
  auto answer = dispatch_gemini_request(p, GeminiRequestMedia{}, settings_, "Which category?", schema_, {},
                                        discard_message, std::nullopt, 0, nullptr);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->text, "answer from AIzaKey-b");
  EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>{5s}) << "one retry used, a is cooling";
  EXPECT_TRUE(requests_of("POST", "/v1beta/models/").back().body.starts_with(
      R"({"contents":[{"role":"user","parts":[{"text":"Which category?"}]}],)"));
}

// A 401 is written to the row as "invalid", a state without an end time, so the second run goes
// straight to b; a cooldown would let the key back in later.
TEST_F(GeminiDispatch, RejectedKeyBecomesInvalidAndIsNeverTriedAgain) {
  add_key("a", "A");
  add_key("b", "B");
  script("a", {{401, R"({"error":{"message":"API key not valid."}})"}});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(notes_, Strings{"A was rejected: Gemini API 401: API key not valid."});
  EXPECT_EQ(row("a").state, "invalid");
  EXPECT_EQ(row("a").last_error, "Gemini API 401: API key not valid.");
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(generation_keys(), (Strings{"AIzaKey-a", "AIzaKey-b", "AIzaKey-b"}));
}

// Three keys, every one rate-limited once: the pass starts at the offset (4 mod 3
// = B) and wraps; the first pause is short because no key was cooling when the
// pass began, then 5 s passes wait until the first cooldown (60 s) is over.
TEST_F(GeminiDispatch, PassesStartAtTheOffsetAndWaitOutCooldowns) {
  add_key("a", "A");
  add_key("b", "B");
  add_key("c", "C");
  for (const char* id : {"a", "b", "c"}) script(id, {{429}});
  auto answer = run({}, 4);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(generation_keys(), (Strings{"AIzaKey-b", "AIzaKey-c", "AIzaKey-a", "AIzaKey-b"}));
  EXPECT_EQ(row("b").state, "ready");
  EXPECT_EQ(row("c").cooldown_until_utc, "2026-01-01T00:01:00+00:00") << "60 s without Retry-After";
  auto waits = pauses();
  // All three cooldowns end at 60 s. After the 250 ms pause, eleven pauses of 5 s reach 55.25 s,
  // which is still too early; the twelfth reaches 60.25 s. That makes 1 + 12 = 13 pauses, and the
  // new pass starts at B again.
  ASSERT_EQ(waits.size(), 13u);
  EXPECT_EQ(waits.front(), 250ms);
  for (size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], 5s);
  EXPECT_EQ(stages_, (Strings{"waiting", "sending", "sending", "sending", "waiting", "sending"}))
      << "waiting is told once per wait, not per pass";
}

TEST_F(GeminiDispatch, KeysThatCannotBeUsedAreLeftOut) {
  add_key("a", "A", /*with_text=*/false);
  add_key("b", "B");
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(row("a").state, "invalid");
  EXPECT_EQ(row("a").last_error, "quillet:automationApiKeyMissing");
  EXPECT_TRUE(notes_.empty()) << "an unreadable key text is passed over silently";
  EXPECT_EQ(generation_keys(), Strings{"AIzaKey-b"});

  // With a invalid and b disabled nothing is left to wait for, so the call fails at once instead
  // of pausing.
  ASSERT_TRUE(db::update_gemini_api_key_enabled(services_->catalog(), "b", false).ok());
  stages_.clear();
  auto none = run();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "quillet:automationApiKeyMissing");
  EXPECT_EQ(stages_, Strings{"waiting"});

  ASSERT_TRUE(db::update_gemini_api_key_enabled(services_->catalog(), "b", true).ok());
  // Key b is usable again here, so the error comes from the id list alone: present but empty means
  // no keys, while an unset list means all of them.
  settings_.api_key_ids = Strings{};
  EXPECT_EQ(run().error(), "quillet:automationApiKeyMissing") << "an empty id list leaves no key";
  EXPECT_TRUE(pauses().empty());
}

TEST_F(GeminiDispatch, ABusyKeyIsSkippedAndLookedAtAgainAfterAQuarterSecond) {
  add_key("a", "A");
  std::optional<SemaphorePermit> held = try_permit(gemini_key_gate(gates_, "a"));
  ASSERT_TRUE(held);
  // The permit is given back during the second pause, so the third look at the gate succeeds. The
  // hook runs under the fixture's lock and must not call pauses().
  on_pause_ = [&](size_t count) {
    if (count == 2) held.reset();
  };
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
  EXPECT_EQ(stages_, (Strings{"waiting", "sending"}));

  // Cancelled while waiting for the busy key: the coded cancellation.
  held = try_permit(gemini_key_gate(gates_, "a"));
  // The recorded sleep returns false once a stop is requested, which ends the wait. stop_ cannot
  // be reset, so a further run in this test would be cancelled too.
  on_pause_ = [&](size_t) { stop_.request_stop(); };
  EXPECT_EQ(run().error(), "quillet:automationPreparationCancelled");
}

TEST_F(GeminiDispatch, CancellingDuringGenerationGivesTheCodedError) {
  add_key("a", "A");
  script("a", {{200, "", "", 3s}});
  bool sent = false;
  std::thread canceller([this, &sent] {
    // Cancelled once the generation request has reached the service, so the stop
    // lands inside the slow reply, not before the request goes out.
    sent = test::wait_until([this] { return !requests_of("POST", "/v1beta/models/").empty(); });
    stop_.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto answer = run();
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process. It also makes the plain bool sent
  // readable here.
  canceller.join();
  ASSERT_TRUE(sent) << "the generation request never reached the service";
  EXPECT_EQ(answer.error(), "quillet:automationPreparationCancelled");
  // The scripted reply takes 3 s, so finishing within 2 s shows that the stop broke off the
  // request rather than being noticed after the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(row("a").state, "unchecked");
}

TEST_F(GeminiDispatch, EachKeyUploadsItsOwnFileAndDeletesIt) {
  add_key("a", "A");
  add_key("b", "B");
  script("a", {{429}});
  const auto media = dir_ / "clip.mp4";
  std::ofstream(media) << "mp4";
  // Key a uploads u1, fails with a 429 and deletes u1; b then uploads u2, and its request must
  // name that file. The header on each delete shows that a file is removed with the key that
  // uploaded it.
  auto answer = run(GeminiUploadMedia{media, "QL-AI-1"}, 0, "Be brief.");
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto deletes = requests_of("DELETE", "/v1beta/files/");
  ASSERT_EQ(deletes.size(), 2u) << "the failed generation's file too";
  EXPECT_EQ(deletes[0].path, "/v1beta/files/u1");
  EXPECT_EQ(deletes[0].header("x-goog-api-key"), "AIzaKey-a");
  EXPECT_EQ(deletes[1].path, "/v1beta/files/u2");
  EXPECT_EQ(deletes[1].header("x-goog-api-key"), "AIzaKey-b");
  auto generated = requests_of("POST", "/v1beta/models/");
  ASSERT_EQ(generated.size(), 2u);
  EXPECT_TRUE(generated[1].body.starts_with(
      R"({"contents":[{"role":"user","parts":[{"file_data":{"mime_type":"video/mp4","file_uri":"https://files/files/u2"}},{"text":"Describe it."}]}])"))
      << generated[1].body;
  EXPECT_NE(generated[1].body.find(R"("systemInstruction":{"parts":[{"text":"Be brief."}]})"), std::string::npos);

  // A text request carries neither a file nor the instruction.
  ASSERT_TRUE(run({}, 0, "Be brief.").ok());
  EXPECT_EQ(requests_of("POST", "/v1beta/models/").back().body,
            R"({"contents":[{"role":"user","parts":[{"text":"Describe it."}]}],)"
            R"("generationConfig":{"responseMimeType":"application/json","responseSchema":{"type":"object"}}})");
}

TEST_F(GeminiDispatch, InlineImagesKeepTheirOrderAndLimits) {
  add_key("a", "A");
  auto image = [this](const std::string& name, size_t size) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  };
  // The files hold plain 'x' bytes, so the expected data can be worked out by hand: "xxx" is eHh4
  // and "x" is eA== in base64. Both parts are labelled image/jpeg, the .png file included.
  GeminiInlineImages two{{"t1", image("one.png", 3)}, {"t2", image("two.jpg", 1)}};
  ASSERT_TRUE(run(two).ok());
  EXPECT_TRUE(requests_of("POST", "/v1beta/models/").back().body.starts_with(
      R"({"contents":[{"role":"user","parts":[{"text":"Media identity: t1"},)"
      R"({"inlineData":{"mimeType":"image/jpeg","data":"eHh4"}},{"text":"Media identity: t2"},)"
      R"({"inlineData":{"mimeType":"image/jpeg","data":"eA=="}},{"text":"Describe it."}]}],)"));

  const std::string key = key_text("a");
  auto direct = [&](const GeminiInlineImages& images) {
    return generate_from_inline_images(endpoint_, key, "gemini-3-flash", "auto", images, "p", schema_, {});
  };
  // Twice 7,864,320 is 15,728,640 bytes, which is 15 * 1024 * 1024. The limit is inclusive, and
  // one more byte in a third image goes over it.
  const auto half = image("half.jpg", 7'864'320);
  EXPECT_TRUE(direct({{"h1", half}, {"h2", half}}).ok()) << "exactly 15 MiB together";
  EXPECT_EQ(direct({{"h1", half}, {"h2", half}, {"h3", image("tiny.jpg", 1)}}).error().message, "peopleAi.mediaFailed");
  EXPECT_EQ(direct({{"e", image("empty.jpg", 0)}}).error().message, "peopleAi.mediaFailed");
  EXPECT_EQ(direct({{"d", dir_.path()}}).error().message, "peopleAi.mediaFailed");
  EXPECT_EQ(direct({}).error().message, "peopleAi.invalidRequest");
  // Eleven images, like none at all, are refused as an invalid request, whereas an empty file or a
  // directory counts as failed media.
  EXPECT_EQ(direct(GeminiInlineImages(11, {"x", image("x.jpg", 1)})).error().message, "peopleAi.invalidRequest");
  EXPECT_FALSE(direct({}).error().status.has_value());

  // Through the dispatcher a local failure is retried like a transport failure.
  auto none = run(GeminiInlineImages{});
  // The error carries no HTTP status, and the dispatcher retries it with the same 5 s and 10 s
  // pauses although no request went out.
  EXPECT_EQ(none.error(), "peopleAi.invalidRequest");
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{5s, 10s}));
}

// Real time and a real gate: a slow reply holds the only key, and a second
// request scans again every quarter second until the key is free.
TEST_F(GeminiDispatch, ASlowReplyHoldsTheKeyForItsWholeRequest) {
  // Clearing both hooks puts the real clock and real sleeps back, so nothing is recorded in
  // pauses_ and the times measured below are real.
  services_->clock().set({});
  services_->clock().set_sleep({});
  add_key("a", "A");
  script("a", {{200, "", "", 800ms}});
  Result<GeminiAnswer> first = Error{};
  std::thread slow([&] {
    GeminiKeyPool p = pool();
    first = dispatch_gemini_request(p, GeminiDispatchRequest{settings_, "first", std::nullopt, schema_, {}, 0, {},
                                                             nullptr, discard_message});
  });
  // This is an EXPECT so that a failure still reaches slow.join(). Waiting for the request also
  // makes sure that the first call holds the key before the second one starts.
  EXPECT_TRUE(test::wait_until([this] { return !requests_of("POST", "/v1beta/models/").empty(); }))
      << "the first request never reached the service";
  const auto started = std::chrono::steady_clock::now();
  auto second = run();
  const auto waited = std::chrono::steady_clock::now() - started;
  slow.join();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // The reply takes 800 ms; the lower bound of 500 ms leaves room for the time between the first
  // request's arrival and the start of the measurement.
  EXPECT_GE(waited, 500ms) << "the second request waited for the first";
  EXPECT_EQ(stages_, (Strings{"waiting", "sending"}));
  EXPECT_EQ(generation_keys(), (Strings{"AIzaKey-a", "AIzaKey-a"}));
}

}  // namespace
}  // namespace quillet::ai::gemini_dispatch
