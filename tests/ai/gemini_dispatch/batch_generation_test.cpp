/*
 * Runs gemini_upload_proxy through a whole batch against a fake service: upload the proxies, wait
 * until they are ready, ask for metadata, check the answer and ask again if it is rejected. Two
 * kinds of repetition are kept apart: rejected answers use up settings_.max_attempts, while server
 * failures wait on clock_ and resend. A test first adds items and queues replies in the order they
 * will be used, then calls run(). Afterwards it reads reports_, pauses_, uploaded_ and the
 * recorded requests.
 */
#include "ai/gemini_dispatch/batch_generation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "ai/gemini_api/fake_gemini.h"
#include "lib/json/write.h"

namespace quillet::ai::gemini_dispatch {

using gemini_api::GeminiResult;
using gemini_api::GeminiUploadedFile;

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Report = std::tuple<std::string, std::string, std::string>;  // item ("-" for none), stage, message

class BatchGeneration : public test::FakeGemini {
 protected:
  void SetUp() override {
    // An override replaces the base SetUp, so it has to be called explicitly, and first, before
    // the fakes are configured.
    FakeGemini::SetUp();
    settings_.model = "models/models/gemini-3-flash";
    settings_.thinking_level = "auto";
    settings_.max_attempts = 3;
    // Records the pause and returns at once, so no test really waits. True means the wait ran its
    // course; false means it was cut short.
    clock_.set_sleep([this](std::stop_token, std::chrono::milliseconds pause) {
      pauses_.push_back(pause);
      return true;
    });
    // failing_file_ is read when the request arrives, so a test can set it after SetUp has
    // installed this handler.
    gemini_.on(test::GeminiRoute::file_state, [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.path == failing_file_ ? R"({"state":"FAILED"})" : R"({"state":"ACTIVE"})",
                      "application/json");
    });
  }

  void add_item(const std::string& token, models::AssetType type = models::AssetType::Image) {
    AutomationJobItem item;
    item.id = "item-" + token;
    item.identity_token = token;
    item.asset_type = type;
    // Videos get a .jpg proxy too, which is why the video item is later sent as image/jpeg.
    item.proxy_path = (dir_ / (token + ".jpg")).string();
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before a run opens it.
    std::ofstream(*item.proxy_path) << "jpeg";
    items_.push_back(item);
  }
  static std::string answer(const std::string& rows_json, const std::string& usage) {
    return test::FakeGeminiService::generation_answer(rows_json, usage);
  }
  // The next generation reply; past the last one the service answers 500.
  void reply(int status, std::string body = {}, std::string retry_after = {}) {
    gemini_.answer(test::GeminiRoute::generate, {status, std::move(body), std::move(retry_after)});
  }
  // Nothing is reset between runs. A test that runs twice clears reports_ and pauses_ itself,
  // while uploaded_ keeps the files of the earlier run.
  GeminiResult<GeneratedBatch> run() {
    return gemini_upload_proxy(
        [this](const std::optional<std::string>& item, std::string_view stage, std::string_view message) {
          // The views are copied into strings because the reports are read after the run, when the
          // text they point at may be gone.
          reports_.emplace_back(item.value_or("-"), std::string(stage), std::string(message));
        },
        "batch-key", items_, client(), {}, uploaded_, settings_, prompts_, clock_);
  }
  std::vector<test::RecordedRequest> generations() { return gemini_.requests(test::GeminiRoute::generate); }
  Strings messages(const std::string& stage) {
    Strings out;
    for (auto& [item, s, message] : reports_)
      if (s == stage) out.push_back(message);
    return out;
  }

  std::string failing_file_;  // set before the run
  GeminiAutomationSettings settings_;
  AutomationPrompts prompts_{"PHOTO", "VIDEO"};
  std::vector<AutomationJobItem> items_;
  std::vector<GeminiUploadedFile> uploaded_;
  Clock clock_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<Report> reports_;
};

// An acceptable answer for a batch whose single token is t1.
const std::string kRowsT1 = R"({"rows":[{"filename":"t1","title":"Sea","description":"Waves","keywords":["sea"]}]})";

TEST_F(BatchGeneration, UploadsThenAsksWithEachFileAfterItsToken) {
  add_item("t1");
  add_item("t2", models::AssetType::Video);
  reply(200, answer(R"({"rows":[{"filename":"t1","title":"A","description":"B","keywords":[]},)"
                    R"({"filename":"t2","title":"C","description":"D","keywords":["x"]}]})",
                    R"({"promptTokenCount":7,"candidatesTokenCount":3})"));
  auto batch = run();
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(batch->rows.size(), 2u);
  EXPECT_EQ(batch->prompt_tokens, 7u);
  EXPECT_EQ(batch->candidate_tokens, 3u);
  ASSERT_EQ(uploaded_.size(), 2u);
  EXPECT_EQ(uploaded_[1].mime_type, "image/jpeg") << "the local type when the reply names none";

  // The first proxy is ready before the second upload starts, and generation begins after both.
  // Reports about the batch as a whole carry no item.
  EXPECT_EQ(reports_, (std::vector<Report>{
                          {"item-t1", "uploading", "Uploading proxy to Gemini."},
                          {"item-t1", "remote_processing", "Gemini is processing the uploaded proxy."},
                          {"item-t1", "uploaded", "Proxy is ready in Gemini."},
                          {"item-t2", "uploading", "Uploading proxy to Gemini."},
                          {"item-t2", "remote_processing", "Gemini is processing the uploaded proxy."},
                          {"item-t2", "uploaded", "Proxy is ready in Gemini."},
                          {"-", "generating", "Generating metadata: answer attempt 1/3."},
                          {"-", "generating", "Waiting for the Gemini response."},
                          {"-", "validating", "Checking result identities and metadata."},
                      }));
  auto sent = generations();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1beta/models/gemini-3-flash:generateContent");
  EXPECT_EQ(sent[0].header("x-goog-api-key"), "batch-key");
  auto body = test::parse_json(sent[0].body);
  const json::Array& parts = body.find("contents")->as_array()[0].find("parts")->as_array();
  // One prompt part plus two for each item: 1 + 2 × 2 = 5. The token text comes directly before
  // its file, which is how the model can tell which token belongs to which picture.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_TRUE(parts[0].find("text")->as_string().starts_with("Photo rules:\nPHOTO\n\nVideo rules:\nVIDEO\n\nReturn exactly 2 rows."));
  EXPECT_EQ(json::write_compact(parts[3]), R"({"text":"Quillet identity token for the next file: t2"})");
  EXPECT_EQ(json::write_compact(parts[4]), R"({"file_data":{"mime_type":"image/jpeg","file_uri":"https://files/files/u2"}})");
  EXPECT_EQ(body.find("systemInstruction"), nullptr);
}

TEST_F(BatchGeneration, ARejectedAnswerIsAskedForAgainWithItsReasons) {
  // Above the cap: 7 is reported as 5 attempts.
  settings_.max_attempts = 7;
  add_item("t1");
  // Tokens of a rejected answer still count. The first prompt count is already the largest 64-bit
  // value, so adding 5 would wrap round to 4 if the sum did not saturate.
  reply(200, answer(R"({"rows":[]})", R"({"promptTokenCount":18446744073709551615,"candidatesTokenCount":2})"));
  reply(200, answer(kRowsT1, R"({"promptTokenCount":5,"candidatesTokenCount":12.5})"));
  auto batch = run();
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(batch->rows, (std::vector<GeminiRow>{{"t1", "Sea", "Waves", {"sea"}}}));
  EXPECT_EQ(batch->prompt_tokens, UINT64_MAX) << "the sum saturates";
  EXPECT_EQ(batch->candidate_tokens, 2u) << "a fraction adds nothing";
  EXPECT_EQ(messages("generating"),
            (Strings{"Generating metadata: answer attempt 1/5.", "Waiting for the Gemini response.",
                     "Generating metadata: answer attempt 2/5.", "Waiting for the Gemini response."}));
  EXPECT_EQ(messages("validation_retry"),
            Strings{"Answer rejected: expected 1 rows, got 0; missing row t1. Requesting a corrected answer."});
  auto sent = generations();
  ASSERT_EQ(sent.size(), 2u);
  // The search is in the raw JSON body, where a line break is written as a backslash and an n.
  EXPECT_NE(sent[1].body.find("fix:\\n- expected 1 rows, got 0\\n- missing row t1"), std::string::npos) << sent[1].body;
  EXPECT_EQ(gemini_.requests(test::GeminiRoute::upload_bytes).size(), 1u) << "every attempt uses the same files";
}

TEST_F(BatchGeneration, TheLastRejectionFailsTheBatch) {
  // Zero attempts still means one. Only one reply is queued, so a second request would meet a 500
  // and change the error.
  settings_.max_attempts = 0;
  add_item("t1");
  // A reply without candidates counts here as an answer that fails validation, not as a failed
  // request, so the error has no status.
  reply(200, R"({"candidates":[]})");
  auto batch = run();
  ASSERT_FALSE(batch.ok());
  EXPECT_TRUE(batch.error().message.starts_with("Gemini result validation failed: invalid JSON: ")) << batch.error().message;
  EXPECT_FALSE(batch.error().status);
  EXPECT_TRUE(messages("validation_retry").empty());
}

TEST_F(BatchGeneration, ServerFailuresWaitAndRetryTwice) {
  add_item("t1");
  // Retry-After is held between 1 and 60 seconds: 0 becomes 1 s and 120 becomes 60 s. With an
  // empty body the message falls back to the standard phrase for the status.
  reply(503, "", "0");
  reply(503, "", "120");
  reply(200, answer(kRowsT1, "{}"));
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(messages("retry_wait"), (Strings{"Gemini API 503: Service Unavailable Retrying in 1 s (1/2).",
                                             "Gemini API 503: Service Unavailable Retrying in 60 s (2/2)."}));
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s, 60s}));

  // Without Retry-After 5 s, then 10 s, and the third failure is the caller's.
  pauses_.clear();
  reports_.clear();
  // Three failures for one send and two retries, so the last one is returned without a wait.
  for (int i = 0; i < 3; ++i) reply(502, R"({"error":{"message":"Bad gateway."}})");
  auto failed = run();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Gemini API 502: Bad gateway.");
  EXPECT_EQ(failed.error().status, 502);
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{5s, 10s}));

  // A rate limit is returned at once.
  pauses_.clear();
  reports_.clear();
  // Unlike the 5xx replies, a 429 is not resent here; its delay of 9 seconds is handed to the
  // caller.
  reply(429, "", "9");
  EXPECT_EQ(run().error().retry_after_secs, 9u);
  EXPECT_TRUE(messages("retry_wait").empty());
}

TEST_F(BatchGeneration, CancellingDuringARetryDelayStopsBeforeTheNextSend) {
  add_item("t1");
  reply(503);
  // A good second reply is queued so that a send after cancellation would succeed and be noticed.
  reply(200, answer(kRowsT1, "{}"));
  // Replaces the sleep from SetUp; returning false reports the wait as interrupted.
  clock_.set_sleep([](std::stop_token, std::chrono::milliseconds) { return false; });
  auto batch = run();
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().message, "automation.preparation_cancelled");
  EXPECT_EQ(generations().size(), 1u);
}

TEST_F(BatchGeneration, AFailedUploadLeavesEveryEarlierFileForTheCaller) {
  add_item("t1");
  add_item("t2");
  add_item("t3");
  // The service numbers its files by upload, so u2 belongs to t2.
  failing_file_ = "/v1beta/files/u2";
  auto batch = run();
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().message, "Gemini could not process an uploaded proxy.");
  // The file that failed processing is listed as well, since it already exists at the service. The
  // third item was not uploaded.
  ASSERT_EQ(uploaded_.size(), 2u);
  EXPECT_EQ(uploaded_[1].name, "files/u2");
  EXPECT_TRUE(generations().empty());
}

TEST(BatchRules, TheBatchKindChoosesThePrompt) {
  const AutomationPrompts prompts{"P", "V"};
  // Sets nothing but the asset type, the one item property these cases vary.
  auto items = [](std::initializer_list<models::AssetType> types) {
    std::vector<AutomationJobItem> out;
    for (auto t : types) {
      AutomationJobItem i;
      i.asset_type = t;
      out.push_back(i);
    }
    return out;
  };
  using models::AssetType;
  // An image together with a video brings in both prompts under headings. A vector does not count
  // as a photo in a mixed batch, so vector plus video gives the video prompt alone. Without any
  // video, and for an empty batch, the photo prompt is used.
  EXPECT_EQ(batch_rules_text(prompts, items({AssetType::Video, AssetType::Video})), "V");
  EXPECT_EQ(batch_rules_text(prompts, items({AssetType::Image, AssetType::Video, AssetType::Image})),
            "Photo rules:\nP\n\nVideo rules:\nV");
  EXPECT_EQ(batch_rules_text(prompts, items({AssetType::Vector})), "P");
  EXPECT_EQ(batch_rules_text(prompts, items({AssetType::Vector, AssetType::Video})), "V");
  EXPECT_EQ(batch_rules_text(prompts, {}), "P");
}

}  // namespace
}  // namespace quillet::ai::gemini_dispatch
