// Batches on the Gemini API: key choice, rotation on a rate limit or a rejected key,
// waiting for cooling or busy keys, outcomes on the items, and the removal of every
// upload.

#include "ai/gemini_runs/api_batch.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "ai/gemini_runs/api_batch_fixture.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "lib/runtime.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "services/run_keeper.h"
#include "support/wait.h"

namespace quillet::ai::gemini_runs {
namespace {

// A record that holds a stop token cannot be made without one: a use that left it
// out would get a token that never stops.
static_assert(!std::is_default_constructible_v<GeminiBatch>);

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class GeminiApiBatchTest : public test::GeminiBatchFixture {
 protected:
  void run(GeminiBatch b) {
    run_transport_batch(*services_, services_->part<runner::automation_runner::AutomationRunnerService>(), b);
  }
  bool cooling_at(const std::string& key, std::chrono::milliseconds after_base) {
    return gemini_dispatch::gemini_key_cooling(row(key), base_ + after_base);
  }
};

TEST_F(GeminiApiBatchTest, ABatchStartsOnTheKeyOfItsIndexStoresRowsAndDeletesEveryUpload) {
  add_key("k1", "one");
  add_key("k2", "two");
  make_job({"a.jpg", "b.jpg", "c.jpg"});
  run(batch(1, {0, 1, 2}));

  EXPECT_EQ(generation_keys(), Strings{key_text("k2")}) << "batch 2 starts one key further on";
  EXPECT_EQ(item_states(), (Strings{"validated|-", "validated|-", "validated|-"}));
  auto stored = db::require_automation_job(services_->catalog(), job_.id);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->items[1].result);
  EXPECT_EQ(stored->items[1].result->filename, "QL-AI-b.jpg");
  EXPECT_EQ(stored->items[1].result->title, "Title QL-AI-b.jpg");

  EXPECT_EQ(uploaded_files(), (Strings{"files/u1", "files/u2", "files/u3"}));
  EXPECT_EQ(deleted_files(), uploaded_files());
  for (auto& r : requests_of("DELETE", "/v1beta/files/")) EXPECT_EQ(r.header("x-goog-api-key"), key_text("k2"));
  EXPECT_EQ(row("k2").state, "ready");
  EXPECT_EQ(row("k1").state, "unchecked");

  Strings stages;
  for (const test::RunEvent& e : events()) stages.push_back(e.type);
  ASSERT_GE(stages.size(), 5u);
  EXPECT_EQ((Strings{stages[0], stages[1], stages[2]}), (Strings{"waiting_key", "key_selected", "waiting_upload"}));
  EXPECT_EQ((Strings{stages[stages.size() - 2], stages.back()}), (Strings{"cleanup", "batch_completed"}));
  const test::RunEvent selected = events()[1];
  EXPECT_EQ(selected.message, "Batch 2 uses key two.");
  EXPECT_EQ(selected.details, R"({"keyId":"k2","keyLabel":"two","batch":2})");
  const test::RunEvent done = events().back();
  EXPECT_EQ(done.message, "Batch 2 completed.");
  EXPECT_EQ(done.details, R"({"batch":2,"inputTokens":10,"outputTokens":2})");
}

// What one failed request on the first key does to that key, the run's events and
// the batch. Each case has a second key that answers, unless `only_key`.
struct KeyFailureCase {
  std::string name;
  test::ScriptedReply reply;
  bool only_key;
  std::string key_state;
  std::optional<std::chrono::seconds> cooldown;  // how long the first key cools
  Strings events;                                // key_* and batch_* events
  std::string item_state;
};

const std::string kDenied = R"({"error":{"message":"API key not valid"}})";
const std::vector<KeyFailureCase> kKeyFailureCases = {
    {"429 with Retry-After 2", {429, "", "2"}, false, "cooldown", 5s,
     {"key_selected: Batch 1 uses key one.", "key_rotated: one rate-limited; rotating key.",
      "key_selected: Batch 1 uses key two.", "batch_completed: Batch 1 completed."},
     "validated|-"},
    {"429 with Retry-After 7200", {429, "", "7200"}, false, "cooldown", 3600s,
     {"key_selected: Batch 1 uses key one.", "key_rotated: one rate-limited; rotating key.",
      "key_selected: Batch 1 uses key two.", "batch_completed: Batch 1 completed."},
     "validated|-"},
    {"429 without Retry-After", {429}, false, "cooldown", 60s,
     {"key_selected: Batch 1 uses key one.", "key_rotated: one rate-limited; rotating key.",
      "key_selected: Batch 1 uses key two.", "batch_completed: Batch 1 completed."},
     "validated|-"},
    {"401 with another key", {401, kDenied}, false, "invalid", std::nullopt,
     {"key_selected: Batch 1 uses key one.",
      "key_rejected: Batch 1: key one rejected: Gemini API 401: API key not valid",
      "key_selected: Batch 1 uses key two.", "batch_completed: Batch 1 completed."},
     "validated|-"},
    {"403 on the only key", {403, kDenied}, true, "invalid", std::nullopt,
     {"key_selected: Batch 1 uses key one.",
      "key_rejected: Batch 1: key one rejected: Gemini API 403: API key not valid",
      "batch_failed: Batch 1: No usable Gemini API keys remain."},
     "failed|No usable Gemini API keys remain."},
    {"400 fails the batch", {400, R"({"error":{"message":"bad request"}})"}, false, "unchecked", std::nullopt,
     {"key_selected: Batch 1 uses key one.", "batch_failed: Batch 1: Gemini API 400: bad request"},
     "failed|Gemini API 400: bad request"},
};

class GeminiApiKeyFailure : public GeminiApiBatchTest, public ::testing::WithParamInterface<KeyFailureCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, GeminiApiKeyFailure, ::testing::ValuesIn(kKeyFailureCases),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : info.param.name)
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

TEST_P(GeminiApiKeyFailure, AFailedRequestRotatesCoolsRejectsOrFailsTheBatch) {
  const KeyFailureCase& c = GetParam();
  add_key("k1", "one");
  if (!c.only_key) add_key("k2", "two");
  make_job({"a.jpg", "b.jpg"});
  script("k1", {c.reply});
  run(batch(0, {0, 1}));

  EXPECT_EQ(events_of({"key_selected", "key_rotated", "key_rejected", "batch_failed", "batch_completed"}), c.events);
  EXPECT_EQ(item_states(), (Strings{c.item_state, c.item_state}));
  EXPECT_EQ(row("k1").state, c.key_state);
  if (c.cooldown) {
    EXPECT_TRUE(cooling_at("k1", *c.cooldown - 1ms));
    EXPECT_FALSE(cooling_at("k1", *c.cooldown));
  }
  // Every upload of every attempt is gone again, the failed attempt's too.
  EXPECT_EQ(uploaded_files().size(), c.events.back().starts_with("batch_completed") ? 4u : 2u);
  EXPECT_EQ(deleted_files(), uploaded_files());
}

// A row that cannot be stored is kept, paid for as it is: the other answers land,
// and the kept one lands once the catalog takes it, without asking again.
TEST_F(GeminiApiBatchTest, AnAnswerThatCannotBeStoredIsKeptUntilItLands) {
  add_key("k1", "one");
  make_job({"a.jpg", "b.jpg", "c.jpg"});
  db::testing::exec_ok(db_, "CREATE TRIGGER refuse_b BEFORE UPDATE ON automation_job_items "
                            "WHEN NEW.id = 'item-b.jpg' AND NEW.state = 'validated' "
                            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  run(batch(0, {0, 1, 2}));
  Strings states = item_states();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0], "validated|-");
  EXPECT_NE(states[1], "validated|-");
  EXPECT_EQ(states[2], "validated|-");
  EXPECT_EQ(services_->run_keeper().kept_item_states(RunKind::gemini_run, job_.id),
            (std::map<std::string, std::string, std::less<>>{{"item-b.jpg", "validated"}}));

  db::testing::exec_ok(db_, "DROP TRIGGER refuse_b");
  services_->run_keeper().settle();
  EXPECT_EQ(item_states(), (Strings{"validated|-", "validated|-", "validated|-"}));
  auto stored = db::require_automation_job(services_->catalog(), job_.id);
  ASSERT_TRUE(stored.ok() && stored->items[1].result);
  EXPECT_EQ(stored->items[1].result->title, "Title QL-AI-b.jpg");
  EXPECT_EQ(gemini_.requests(test::GeminiRoute::generate).size(), 1u);
}

TEST_F(GeminiApiBatchTest, CoolingKeysAreWaitedForWithOneWarningPerStretch) {
  add_key("k1", "one");
  make_job({"a.jpg"});
  ASSERT_TRUE(db::update_gemini_api_key_state(services_->catalog(), "k1", "cooldown",
                                              gemini_dispatch::gemini_cooldown_end(base_, 5), std::nullopt)
                  .ok());
  run(batch(0, {0}));

  EXPECT_EQ(events_of({"all_keys_cooling", "key_selected", "batch_completed"}),
            (Strings{"all_keys_cooling: Available API keys are busy or cooling down; waiting.",
                     "key_selected: Batch 1 uses key one.", "batch_completed: Batch 1 completed."}));
  EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>(20, 250ms)) << "250 ms passes until the 5 s are over";
}

TEST_F(GeminiApiBatchTest, ABusyKeyIsPassedOverWithoutACoolingWarningUntilItIsFree) {
  add_key("k1", "one");
  make_job({"a.jpg"});
  // Another batch holds the only key for three passes.
  std::optional<SemaphorePermit> held =
      try_permit(gemini_dispatch::gemini_key_gate(services_->shared<gemini_dispatch::GeminiKeyGates>(), "k1"));
  ASSERT_TRUE(held);
  on_pause_ = [&](size_t count) {
    if (count == 3) held.reset();
  };
  run(batch(0, {0}));

  EXPECT_EQ(pauses().size(), 3u);
  EXPECT_EQ(events_of({"all_keys_cooling", "batch_completed"}), Strings{"batch_completed: Batch 1 completed."});
}

TEST_F(GeminiApiBatchTest, AnUnreadableKeyIsMarkedInvalidAndTheNextOneServes) {
  add_key("k1", "one", /*with_text=*/false);
  add_key("k2", "two");
  make_job({"a.jpg"});
  run(batch(0, {0}));

  const Strings seen = events_of({"key_unreadable", "key_selected", "batch_completed"});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].starts_with("key_unreadable: Batch 1: could not load key one: ")) << seen[0];
  EXPECT_EQ(seen[1], "key_selected: Batch 1 uses key two.");
  EXPECT_EQ(row("k1").state, "invalid");
  EXPECT_EQ(item_states(), Strings{"validated|-"});
}

TEST_F(GeminiApiBatchTest, ACancelDuringTheRequestRecordsNothingButStillDeletesTheUploads) {
  add_key("k1", "one");
  make_job({"a.jpg", "b.jpg"});
  on_generate_ = [this] { cancel_.request_stop(); };
  script("k1", {{200, "", "", 300ms}});
  run(batch(0, {0, 1}));

  EXPECT_EQ(deleted_files(), (Strings{"files/u1", "files/u2"}));
  EXPECT_TRUE(events_of({"cleanup", "batch_failed", "batch_completed"}).empty());
  for (const std::string& state : item_states()) EXPECT_FALSE(state.starts_with("failed")) << state;
  EXPECT_EQ(row("k1").state, "unchecked");
}

TEST_F(GeminiApiBatchTest, ARunOverPhotosAndVideosOnTwoKeysAnswersEveryBatchAndLeavesNoUpload) {
  add_key("k1", "one");
  add_key("k2", "two");
  // Batches that find every key busy wait in real time here, not in a hot loop.
  services_->clock().set_sleep([](std::stop_token token, std::chrono::milliseconds pause) {
    return cancellable_sleep(token, pause);
  });
  const std::filesystem::path media = dir_ / "media";
  std::filesystem::create_directories(media);
  std::vector<models::Asset> assets;
  for (const char* name : {"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg", "p5.jpg", "p6.jpg", "p7.jpg", "v1.mp4", "v2.mp4"}) {
    const std::filesystem::path file = media / name;
    const bool video = file.extension() == ".mp4";
    if (video)
      media::test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=0.3", "-pix_fmt",
                                "yuv420p", file.string()});
    else
      ASSERT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {20, 120, 200}), file, 80).ok());
    db::testing::add_asset(db_, name, db::testing::AssetRow{file.string(), std::nullopt, video ? 2 : 1});
    const models::AssetType type = video ? models::AssetType::Video : models::AssetType::Image;
    assets.push_back(media::test::asset_record(name, file, type));
  }
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.batch_size = 3;
  settings.parallelism = 3;
  settings.api_key_ids = Strings{"k1", "k2"};
  settings.browser_account_ids = Strings{};
  GeminiRunContext context{*services_, services_->part<runner::automation_runner::AutomationRunnerService>(),
                           gemini_run_engine(gemini_batch_task())};
  auto job = create_gemini_run(context, assets, "api", settings);
  ASSERT_TRUE(job.ok()) << job.error();
  ASSERT_TRUE(test::wait_until([&] { return !events().empty() && events().back().type == "finished"; },
                               std::chrono::seconds(120)));

  EXPECT_EQ(events_of({"batch_queued"}), (Strings{"batch_queued: Batch 1 queued: 3 files (p1.jpg, p2.jpg, p3.jpg).",
                                                 "batch_queued: Batch 2 queued: 3 files (p4.jpg, p5.jpg, p6.jpg).",
                                                 "batch_queued: Batch 3 queued: 1 files (p7.jpg).",
                                                 "batch_queued: Batch 4 queued: 2 files (v1.mp4, v2.mp4)."}));
  Strings completed;
  for (const test::RunEvent& e : events())
    if (e.type == "batch_completed") completed.push_back(e.details);
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(completed, (Strings{R"({"batch":1,"inputTokens":10,"outputTokens":2})",
                                R"({"batch":2,"inputTokens":10,"outputTokens":2})",
                                R"({"batch":3,"inputTokens":10,"outputTokens":2})",
                                R"({"batch":4,"inputTokens":10,"outputTokens":2})"}));
  EXPECT_EQ(events_of({"run_completed", "batch_failed", "batch_task_failed"}),
            Strings{"run_completed: Completed: 9 successful, 0 failed."});
  auto done = db::require_automation_job(services_->catalog(), job->id);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->state, "validated");

  Strings uploaded = uploaded_files();
  Strings deleted = deleted_files();
  std::sort(uploaded.begin(), uploaded.end());
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(uploaded.size(), 9u);
  EXPECT_EQ(deleted, uploaded);
}

}  // namespace
}  // namespace quillet::ai::gemini_runs
