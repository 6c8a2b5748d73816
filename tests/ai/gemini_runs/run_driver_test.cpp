// The run engine over real proxies (real JPEGs and ffmpeg clips) with a stand-in
// batch task: batches cut by media kind in asset order, slots bounding the batches
// at work, every browser session of a run at work at once, the job's end state from
// all its items, and a cancel that stops the run.

#include "ai/gemini_runs/run_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "connectors/installed_connector.h"
#include "connectors/web_connector_fixture.h"
#include "db/automation_v2/gemini_accounts.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "db/repository/automation_jobs/job_state.h"
#include "db/repository/automation_jobs/job_store.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "services/event_recorder.h"
#include "services/services.h"
#include "support/result_text.h"
#include "support/wait.h"

namespace quillet::ai::gemini_runs {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;

class GeminiRunDriverTest : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    events_.listen(services().events(), {"gemini-run-event"});
    ok(db::insert_gemini_api_key(pool(), "k1", "one"));
    fs::create_directories(media_);
  }

  void add_photo(const std::string& name) {
    const fs::path file = media_ / name;
    ASSERT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {20, 120, 200}), file, 80).ok());
    add(name, file, models::AssetType::Image, 1);
  }
  void add_video(const std::string& name) {
    const fs::path file = media_ / name;
    media::test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=0.3", "-pix_fmt", "yuv420p",
                              file.string()});
    add(name, file, models::AssetType::Video, 2);
  }
  void add(const std::string& name, const fs::path& file, models::AssetType type, int type_code) {
    const std::string id = "asset-" + name;
    add_asset(id, db::testing::AssetRow{file.string(), std::nullopt, type_code});
    assets_.push_back(media::test::asset_record(id, file, type));
  }

  // A stand-in batch task: records each batch, validates every item but the one
  // named "broken", and tracks how many batches work at once. A browser batch
  // works on a lane of the run's sessions, as the real one does.
  GeminiBatchTask recording_task() {
    return [this](Services& services, runner::automation_runner::AutomationRunnerService&, GeminiBatch& batch) {
      const std::optional<LaneHandle> lane =
          batch.lanes ? acquire_lane(batch.lanes, batch.cancel) : std::optional<LaneHandle>();
      if (batch.lanes) {
        ASSERT_TRUE(lane.has_value());
        batch.tracker->mark_started(batch.batch_index);
      }
      {
        std::lock_guard lock(mu_);
        ++working_;
        most_working_ = std::max(most_working_, working_);
        std::string names;
        for (const auto& item : batch.items) names += (names.empty() ? "" : ",") + item.file_name;
        batches_.push_back(std::to_string(batch.batch_index) + ":" + names);
      }
      if (hold_) hold_(batch);
      for (const auto& item : batch.items) {
        EXPECT_TRUE(item.proxy_path.has_value()) << item.file_name;
        const bool broken = item.file_name.starts_with("broken");
        static_cast<void>(db::save_automation_item_result(services.catalog(), item.id,
                                                          broken ? "failed" : "validated", std::nullopt,
                                                          broken ? std::optional<std::string>("bad answer")
                                                                 : std::nullopt));
      }
      std::lock_guard lock(mu_);
      --working_;
    };
  }

  AutomationJob run(GeminiAutomationSettings settings, std::string_view transport = "api") {
    settings.api_key_ids = std::vector<std::string>{"k1"};
    if (!settings.browser_account_ids) settings.browser_account_ids = std::vector<std::string>{};
    GeminiRunContext context{services(), services().part<runner::automation_runner::AutomationRunnerService>(),
                             gemini_run_engine(recording_task())};
    auto job = create_gemini_run(context, assets_, transport, settings);
    EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error());
    return job.ok() ? *job : AutomationJob{};
  }
  // "<type>: <message>" of a run event ("<type>" when it has no message).
  static std::string summary(const std::string& payload) {
    auto value = json::parse_json_value(payload);
    EXPECT_TRUE(value.ok()) << payload;
    const json::Value* type = value.ok() ? value->find("type") : nullptr;
    if (!type) return payload;
    const json::Value* message = value->find("message");
    return type->as_string() + (message ? ": " + message->as_string() : std::string());
  }
  // Whether the run's last event is "finished" within a minute.
  bool finished() {
    return events_.wait_until(
        [](const std::vector<test::EventRecorder::Event>& events) {
          return !events.empty() && summary(events.back().payload) == "finished";
        },
        std::chrono::seconds(60));
  }
  std::vector<std::string> events_of(std::string_view type) {
    std::vector<std::string> out;
    for (const std::string& payload : events_.payloads()) {
      std::string e = summary(payload);
      if (e.starts_with(std::string(type) + ":") || e == type) out.push_back(std::move(e));
    }
    return out;
  }

  fs::path media_ = dir_ / "media";
  std::vector<models::Asset> assets_;
  test::EventRecorder events_;
  std::mutex mu_;
  std::vector<std::string> batches_;
  int working_ = 0;
  int most_working_ = 0;
  std::function<void(GeminiBatch&)> hold_;
};

TEST_F(GeminiRunDriverTest, BatchesFollowAssetOrderPerMediaKindAndTheJobEndsFromAllItems) {
  for (const char* name : {"p1.jpg", "v1.mp4", "p2.jpg", "broken.jpg", "p4.jpg"}) {
    if (std::string(name).ends_with(".mp4"))
      add_video(name);
    else
      add_photo(name);
  }
  add_video("v2.mp4");
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.batch_size = 3;
  settings.parallelism = 2;
  const AutomationJob job = run(settings);
  ASSERT_TRUE(finished());

  EXPECT_EQ(batches_, (std::vector<std::string>{"0:p1.jpg,p2.jpg,broken.jpg", "1:p4.jpg", "2:v1.mp4,v2.mp4"}));
  EXPECT_LE(most_working_, 2);
  EXPECT_EQ(events_of("batch_queued"),
            (std::vector<std::string>{"batch_queued: Batch 1 queued: 3 files (p1.jpg, p2.jpg, broken.jpg).",
                                      "batch_queued: Batch 2 queued: 1 files (p4.jpg).",
                                      "batch_queued: Batch 3 queued: 2 files (v1.mp4, v2.mp4)."}));
  EXPECT_EQ(events_of("api_configuration"),
            std::vector<std::string>{"api_configuration: Gemini API: model gemini-flash-latest; 2 streams; up to 3 "
                                     "files per batch; 3 answer attempts."});
  EXPECT_EQ(events_of("proxy_ready").size(), 6u);
  EXPECT_EQ(events_of("run_completed"), std::vector<std::string>{"run_completed: Completed: 5 successful, 1 failed."});
  EXPECT_EQ(ok(db::require_automation_job(pool(), job.id)).state, "validated_with_errors");

  // A second run over the same files takes every proxy from the cache; with every
  // item validated the job ends "validated".
  std::erase_if(assets_, [](const models::Asset& a) { return a.file_name.starts_with("broken"); });
  events_.clear();
  settings.batch_size = 10;
  const AutomationJob second = run(settings, "api");
  ASSERT_TRUE(finished());
  EXPECT_EQ(events_of("cache_hit").size(), 5u);
  EXPECT_EQ(ok(db::require_automation_job(pool(), second.id)).state, "validated");
}

// A browser run has as many batches at work as it has sessions, whatever its
// parallelism (a setting of the Gemini API).
TEST_F(GeminiRunDriverTest, ABrowserRunWorksOnEverySessionAtOnce) {
  // Each session idles, answering nothing, until it is told to finish.
  connectors::test::WebScript idle;
  idle.otherwise = connectors::test::WebReply::hanging();
  connectors::test::install_web_connector(services(), idle, {"browser-session-v1"});
  std::vector<std::string> accounts;
  for (const char* id : {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                         "33333333-3333-4333-8333-333333333333"}) {
    ok(db::insert_gemini_account(pool(), GeminiAccount{id, id, static_cast<std::int64_t>(accounts.size()), true,
                                                       std::nullopt, std::nullopt, "2019-01-01T00:00:00+00:00",
                                                       "2019-01-01T00:00:00+00:00"}));
    accounts.push_back(id);
  }
  for (const char* name : {"p1.jpg", "p2.jpg", "p3.jpg"}) add_photo(name);
  // A batch holds its session until all three are at work (or a while has passed,
  // long enough for three Node sessions to start on a busy machine).
  hold_ = [&](GeminiBatch&) {
    test::wait_until([&] {
      std::lock_guard lock(mu_);
      return working_ >= 3;
    });
  };
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.batch_size = 1;
  settings.parallelism = 1;
  settings.browser_account_ids = accounts;
  const AutomationJob job = run(settings, "browser");
  ASSERT_TRUE(finished());

  EXPECT_EQ(most_working_, 3);
  EXPECT_EQ(batches_.size(), 3u);
  EXPECT_EQ(events_of("browser_session_started"),
            std::vector<std::string>{"browser_session_started: Gemini browser sessions started: 3."});
  EXPECT_EQ(ok(db::require_automation_job(pool(), job.id)).state, "validated");
}

// A batch task that throws after storing one answer: the answer stays, the items it
// had not answered end with the failure, and the run ends with none at work.
TEST_F(GeminiRunDriverTest, ABatchThatThrowsLeavesNoItemAtWork) {
  for (const char* name : {"p1.jpg", "p2.jpg"}) add_photo(name);
  GeminiBatchTask throwing = [](Services& services, runner::automation_runner::AutomationRunnerService&,
                                GeminiBatch& batch) {
    store_item_result(services, batch.job_id, batch.items[0].id, "validated", AutomationMetadataResult{}, std::nullopt);
    store_item_state(services, batch.job_id, batch.items[1].id, "generating", batch.items[1].proxy_path);
    throw std::runtime_error("the answer could not be read");
  };
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.batch_size = 2;
  settings.api_key_ids = std::vector<std::string>{"k1"};
  settings.browser_account_ids = std::vector<std::string>{};
  GeminiRunContext context{services(), services().part<runner::automation_runner::AutomationRunnerService>(),
                           gemini_run_engine(throwing)};
  const AutomationJob job = ok(create_gemini_run(context, assets_, "api", settings));
  ASSERT_TRUE(finished());

  const AutomationJob ended = ok(db::require_automation_job(pool(), job.id));
  EXPECT_EQ(ended.state, "validated_with_errors");
  EXPECT_EQ(ended.items[0].state, "validated");
  EXPECT_EQ(ended.items[1].state, "failed");
  EXPECT_EQ(ended.items[1].error, "the answer could not be read");
  EXPECT_EQ(events_of("batch_task_failed"), std::vector<std::string>{"batch_task_failed: the answer could not be read"});
}

TEST_F(GeminiRunDriverTest, ACancelStopsTheRunAndKeepsWhatWasValidated) {
  for (const char* name : {"p1.jpg", "p2.jpg", "p3.jpg"}) add_photo(name);
  hold_ = [&](GeminiBatch& batch) {
    if (batch.batch_index != 1) return;
    // The second batch works until the run is cancelled.
    while (!batch.cancel.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.batch_size = 1;
  settings.parallelism = 1;
  const AutomationJob job = run(settings);
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(mu_);
    return batches_.size() == 2;
  }));
  ok(request_gemini_run_cancel(services(), job.id));
  ASSERT_TRUE(finished());

  const AutomationJob ended = ok(db::require_automation_job(pool(), job.id));
  EXPECT_EQ(ended.state, "cancelled");
  EXPECT_EQ(ended.items[0].state, "validated");
  EXPECT_EQ(ended.items[2].state, "cancelled");
  EXPECT_EQ(ended.items[2].error, "quillet:automationPreparationCancelled");
  EXPECT_EQ(events_of("run_cancelled"), std::vector<std::string>{"run_cancelled: Run cancelled by user."});
  EXPECT_TRUE(events_of("run_completed").empty());
  EXPECT_LE(batches_.size(), 2u);
}

}  // namespace
}  // namespace quillet::ai::gemini_runs
