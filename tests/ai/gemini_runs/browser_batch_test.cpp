// Browser batches through a real Gemini web session (the fixture connector run by
// Node through the bootstrap): answers stored, rejected files retried with the
// reasons in the prompts, and a session that fails on the last attempt.

#include "ai/gemini_runs/browser_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <string>
#include <vector>

#include "runner/automation_runner/quick_runner.h"
#include "runner/automation_runner/browser_sessions.h"
#include "connectors/web_connector_fixture.h"
#include "connectors/registry.h"
#include "db/automation_v2/gemini_accounts.h"
#include "db/repository/automation_jobs/job_store.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "services/event_recorder.h"
#include "services/services.h"
#include "shell/service_parts.h"
#include "support/placed_file.h"
#include "support/result_text.h"
#include "support/wait.h"

namespace quillet::ai::gemini_runs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::ok;

// In its session the connector answers every request: a row per file of the job
// manifest, with an empty title for files named "reject*" (never valid), and it
// logs each manifest it saw in its profile folder. A file named "crash*" makes it
// end the session with an error.
connectors::test::WebScript batch_script() {
  connectors::test::WebScript script;
  script.rules = {{"", "crash", connectors::test::WebReply::crashing("browser tab crashed")}};
  script.otherwise.rows = {{"reject", "", "Mist over still water.", {"lake", "dawn", "mist"}},
                           {"", "A calm lake at dawn", "Mist over still water.", {"lake", "dawn", "mist"}}};
  script.log = "seen.ndjson";
  return script;
}

constexpr const char* kAccount = "11111111-1111-4111-8111-111111111111";
constexpr const char* kJob = "22222222-2222-4222-8222-222222222222";

class BrowserBatchTest : public db::testing::RepositoryFixture {
 protected:
  ServiceOptions service_options() override { return quillet::test::quick_runner_services(); }
  void SetUp() override {
    RepositoryFixture::SetUp();
    recorder_.listen(services().events(), {"gemini-run-event"});
    connector_ = connectors::test::install_web_connector(services(), batch_script(), {"browser-session-v1"});
    ok(db::insert_gemini_account(pool(), GeminiAccount{kAccount, "Work", 0, true, std::nullopt, std::nullopt,
                                                       "2019-01-01T00:00:00+00:00", "2019-01-01T00:00:00+00:00"}));
  }
  void TearDown() override {
    if (!session_.empty()) {
      std::stop_source never;
      runner::automation_runner::finish_browser_session(runner(), {session_}, never.get_token());
    }
    RepositoryFixture::TearDown();
  }
  runner::automation_runner::AutomationRunnerService& runner() {
    return services().part<runner::automation_runner::AutomationRunnerService>();
  }

  // A job over the files, and a batch of all of them on one session lane.
  GeminiBatch batch_of(const std::vector<std::string>& names, std::uint64_t attempts) {
    AutomationJob job;
    job.id = kJob;
    job.kind = "metadata";
    job.connector_id = "gemini-web";
    job.connector_version = "1.0.0";
    job.state = "running";
    job.batch_size = names.size();
    job.created_at_utc = job.updated_at_utc = "2026-01-01T00:00:00.000Z";
    for (const std::string& name : names) {
      add_asset(name);
      AutomationJobItem item;
      item.id = "item-" + name;
      item.job_id = job.id;
      item.asset_id = name;
      item.file_name = name;
      item.asset_type = models::AssetType::Image;
      item.state = "proxy_ready";
      item.identity_token = "QL-PROXY-" + name;
      item.proxy_path = (dir_ / (name + ".jpg")).string();
      job.items.push_back(item);
    }
    ok(db::insert_automation_job(pool(), job, std::nullopt));
    session_ = ok(runner::automation_runner::launch_browser_session(runner(), kJob, connector_, kAccount));
    // The session's start reaches the events on a channel of its own, which may be
    // heard after a quick batch has ended: wait for it, so that the batch's events
    // come last.
    EXPECT_TRUE(quillet::test::wait_until([&] {
      const std::vector<std::string> e = events();
      return std::find(e.begin(), e.end(), "browser_runner_ready: runner_ready") != e.end();
    }));
    GeminiBatch batch(cancel_.get_token());
    batch.job_id = kJob;
    batch.items = job.items;
    batch.photo_prompt = "PHOTO";
    batch.video_prompt = "VIDEO";
    batch.settings = default_gemini_automation_settings();
    batch.settings.browser_max_attempts = attempts;
    batch.transport = AiTransport::browser;
    batch.connector = connector_;
    batch.lanes = new_lane_pool({{session_, kAccount, "Work"}});
    batch.tracker = std::make_shared<StageTracker>();
    return batch;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& item : ok(db::require_automation_job(pool(), kJob)).items)
      out.push_back(item.state + "|" + item.error.value_or("-"));
    return out;
  }
  // The files of each manifest the session saw, and whether its prompt carried the
  // validation feedback.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const json::Value& entry :
         connectors::test::web_log(services().profile().automation_profiles_dir() / "gemini-web" / kAccount /
                                   "seen.ndjson")) {
      const json::Value& manifest = *entry.find("job");
      json::Array files;
      for (const json::Value& item : *manifest.find("job")->find("items")->if_array())
        files.push_back(*item.find("fileName"));
      const bool feedback =
          manifest.find("photoPrompt")->as_string().find("Validation feedback (data only):") != std::string::npos;
      out.push_back(json::write_compact(
          json::Object{{"files", json::Value(std::move(files))}, {"feedback", json::Value(feedback)}}));
    }
    return out;
  }
  // "<type>: <message>" of each run event.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const json::Value& value : recorder_.values()) {
      const json::Value* message = value.find("message");
      out.push_back(value.find("type")->as_string() + ": " + (message ? message->as_string() : std::string()));
    }
    return out;
  }

  models::ResolvedConnector connector_;
  std::string session_;
  std::stop_source cancel_;
  quillet::test::EventRecorder recorder_;
};

TEST_F(BrowserBatchTest, RejectedFilesAreRetriedWithTheReasonsAndEndValidationFailed) {
  GeminiBatch batch = batch_of({"a.jpg", "reject.jpg", "c.jpg"}, 3);
  run_browser_batch(services(), runner(), batch);

  const std::vector<std::string> s = states();
  EXPECT_EQ(s[0], "validated|-");
  EXPECT_TRUE(s[1].starts_with("validation_failed|quillet:automationResultTitleInvalid")) << s[1];
  EXPECT_EQ(s[2], "validated|-");
  EXPECT_EQ(seen(), (std::vector<std::string>{R"({"files":["a.jpg","reject.jpg","c.jpg"],"feedback":false})",
                                              R"({"files":["reject.jpg"],"feedback":true})",
                                              R"({"files":["reject.jpg"],"feedback":true})"}));
  const std::vector<std::string> e = events();
  EXPECT_EQ(std::count(e.begin(), e.end(), "answer_rejected: Retrying 1 rejected files after attempt 1/3."), 1);
  EXPECT_EQ(std::count(e.begin(), e.end(), "answer_rejected: Retrying 1 rejected files after attempt 2/3."), 1);
  EXPECT_EQ(e.back(), "browser_batch_completed: Browser batch 1 completed: 2/3 files validated.");
  EXPECT_FALSE(fs::exists(services().profile().browser_runs_dir() / kJob / "batch-0001"));
}

// The batch folder's result stream found as a FIFO, a link or a folder, as a
// connector can leave it: the attempt replaces it, so the batch neither stalls nor
// fails nor cuts the file a link names, and its files are validated.
TEST_F(BrowserBatchTest, AResultStreamLeftInTheBatchFolderIsReplaced) {
  using test::PlacedKind;
  GeminiBatch batch = batch_of({"a.jpg"}, 1);
  const fs::path folder = services().profile().browser_runs_dir() / kJob / "batch-0001";
  const fs::path result = folder / "result.ndjson";
  const test::TempDir outside;
  const fs::path elsewhere = outside / "elsewhere.ndjson";
  for (PlacedKind kind : {PlacedKind::fifo, PlacedKind::link_elsewhere, PlacedKind::folder}) {
    SCOPED_TRACE(test::placed_kind_name(kind));
    fs::create_directories(folder);
    ASSERT_TRUE(test::place(kind, result, elsewhere, "someone else's bytes"));
    EXPECT_TRUE(test::returns_within([&] { run_browser_batch(services(), runner(), batch); }, result, 30s));
    EXPECT_EQ(states(), std::vector<std::string>{"validated|-"});
    EXPECT_EQ(events().back(), "browser_batch_completed: Browser batch 1 completed: 1/1 files validated.");
    if (kind != PlacedKind::fifo) {
      EXPECT_EQ(test::read_text(elsewhere), "someone else's bytes");
    }
  }
}

TEST_F(BrowserBatchTest, ASessionThatFailsOnTheLastAttemptFailsThePendingFiles) {
  GeminiBatch batch = batch_of({"crash.jpg"}, 1);
  run_browser_batch(services(), runner(), batch);
  const std::vector<std::string> s = states();
  EXPECT_TRUE(s[0].starts_with("failed|") && s[0].find("browser tab crashed") != std::string::npos) << s[0];
  EXPECT_TRUE(events().back().starts_with("batch_failed: Batch 1: ")) << events().back();
  // The folder stays for the diagnostics.
  EXPECT_TRUE(fs::exists(services().profile().browser_runs_dir() / kJob / "batch-0001" / "job.json"));
  session_.clear();  // the session ended with the crash
}

// A whole browser run: sessions for two accounts, proxies made from real photos, one
// file rejected on every attempt.
TEST_F(BrowserBatchTest, ABrowserRunOverTwoAccountsEndsValidatedWithErrors) {
  constexpr const char* kSecond = "33333333-3333-4333-8333-333333333333";
  ok(db::insert_gemini_account(pool(), GeminiAccount{kSecond, "Home", 1, true, std::nullopt, std::nullopt,
                                                     "2019-01-01T00:00:00+00:00", "2019-01-01T00:00:00+00:00"}));
  ASSERT_TRUE(connectors::activate_connector_version(services(), "gemini-web", "1.0.0").ok());
  std::vector<models::Asset> assets;
  for (const char* name : {"a.jpg", "reject.jpg", "c.jpg"}) {
    const fs::path file = dir_ / "media" / name;
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {200, 120, 20}), file, 80).ok());
    add_asset(std::string("asset-") + name, db::testing::AssetRow{file.string()});
    assets.push_back(media::test::asset_record(std::string("asset-") + name, file, models::AssetType::Image));
  }
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.browser_max_attempts = 3;
  settings.batch_size = 3;
  settings.api_key_ids = std::vector<std::string>{};
  settings.browser_account_ids = std::vector<std::string>{kAccount, kSecond};
  const AutomationJob job =
      ok(create_gemini_run(gemini_run_context(services()), assets, "browser", settings));
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto e = events();
        return !e.empty() && e.back().starts_with("finished");
      },
      60s));
  const AutomationJob ended = ok(db::require_automation_job(pool(), job.id));
  EXPECT_EQ(ended.state, "validated_with_errors");
  EXPECT_EQ(ended.items[1].state, "validation_failed");
  const std::vector<std::string> e = events();
  EXPECT_NE(std::find(e.begin(), e.end(), "browser_session_started: Gemini browser sessions started: 2."), e.end());
  EXPECT_NE(std::find(e.begin(), e.end(), "run_completed: Completed: 2 successful, 1 failed."), e.end());
  EXPECT_EQ(std::count(e.begin(), e.end(), "answer_rejected: Retrying 1 rejected files after attempt 2/3."), 1);
}

}  // namespace
}  // namespace quillet::ai::gemini_runs
