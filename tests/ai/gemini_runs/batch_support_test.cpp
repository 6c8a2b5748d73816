// The pieces batches of one run share: start order, lanes, stage reports and the
// bookkeeping of queued and failed batches.

#include "ai/gemini_runs/batch_support.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "db/automation_v2/automation_events.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "db/repository/automation_jobs/job_store.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/write.h"
#include "services/event_recorder.h"
#include "services/services.h"
#include "support/wait.h"

namespace quillet::ai::gemini_runs {
namespace {

// A record that holds a stop token cannot be made without one: a use that left it
// out would get a token that never stops.
static_assert(!std::is_constructible_v<StageContext, Services&, std::string, std::uint64_t,
                                       std::vector<AutomationJobItem>>);

using namespace std::chrono_literals;
using db::testing::ok;

TEST(StageTrackerTest, BatchesStartInQueueOrderAndABatchThatEndsEarlyStillCounts) {
  StageTracker tracker;
  std::stop_source never;
  std::vector<int> order;
  std::mutex mu;
  auto batch = [&](int index, bool ends_early) {
    return std::async(std::launch::async, [&, index, ends_early] {
      BatchStart start(tracker, index);
      if (!tracker.wait_for_turn(index, never.get_token())) return;
      {
        std::lock_guard lock(mu);
        order.push_back(index);
      }
      if (!ends_early) start.mark();
      // An early end marks the start when the batch's claim goes out of scope.
    });
  };
  auto third = batch(2, false);
  auto second = batch(1, true);
  auto first = batch(0, false);
  first.get();
  second.get();
  third.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(tracker.started_batches(), 3u);

  // A cancelled wait gives up at once.
  StageTracker waiting;
  std::stop_source cancel;
  auto blocked = std::async(std::launch::async, [&] { return waiting.wait_for_turn(5, cancel.get_token()); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  cancel.request_stop();
  EXPECT_FALSE(blocked.get());
}

TEST(LanePoolTest, AThirdCallerWaitsForALaneAndRetiredLanesNeverReturn) {
  LanePool pool = new_lane_pool({{"s1", "a1", "One"}, {"s2", "a2", "Two"}});
  std::stop_source never;
  std::optional<LaneHandle> first = acquire_lane(pool, never.get_token());
  std::optional<LaneHandle> second = acquire_lane(pool, never.get_token());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->lane().session_key, "s2");  // the most recently freed first
  auto third = std::async(std::launch::async, [&] { return acquire_lane(pool, never.get_token()); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  first.reset();
  std::optional<LaneHandle> got = third.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lane().session_key, "s2");

  // Cancelling a waiter gives it none.
  std::stop_source cancel;
  auto cancelled = std::async(std::launch::async, [&] { return acquire_lane(pool, cancel.get_token()); });
  EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);
  cancel.request_stop();
  EXPECT_FALSE(cancelled.get());

  // Retired lanes do not come back; with the last one gone waiters find none.
  auto waiter = std::async(std::launch::async, [&] { return acquire_lane(pool, never.get_token()); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  got->retire();
  got.reset();
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  second->retire();
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(acquire_lane(pool, never.get_token()));
}

class BatchBookkeeping : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    events_.listen(services().events(), {"gemini-run-event"});
    job_.id = "job-1";
    job_.kind = "metadata";
    job_.connector_id = "gemini-api";
    job_.state = "running";
    job_.batch_size = 3;
    job_.created_at_utc = job_.updated_at_utc = "2026-01-01T00:00:00.000Z";
    for (const char* name : {"a.jpg", "b.jpg", "c.mp4"}) {
      add_asset(name);
      AutomationJobItem item;
      item.id = std::string("item-") + name;
      item.job_id = job_.id;
      item.asset_id = name;
      item.file_name = name;
      item.state = "ready";
      item.identity_token = std::string("QL-AI-") + name;
      item.proxy_path = std::string("/proxies/") + name;
      job_.items.push_back(item);
    }
    ok(db::insert_automation_job(pool(), job_, std::nullopt));
  }
  std::vector<std::string> events() { return events_.payloads(); }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& item : ok(db::require_automation_job(pool(), job_.id)).items)
      out.push_back(item.state + "|" + item.proxy_path.value_or("-") + "|" + item.error.value_or("-"));
    return out;
  }

  AutomationJob job_;
  test::EventRecorder events_;
};

TEST_F(BatchBookkeeping, StagesQueueingAndFailures) {
  std::stop_source cancel;
  const StageContext context{services(), job_.id, 1, job_.items, cancel.get_token()};
  report_batch_stage(context, std::nullopt, "cleanup", "Removing uploads.");
  report_batch_stage(context, std::string("item-b.jpg"), "validation_retry", "Answer rejected.");
  EXPECT_EQ(states(), (std::vector<std::string>{"cleanup|/proxies/a.jpg|-", "validation_retry|/proxies/b.jpg|-",
                                                "cleanup|/proxies/c.mp4|-"}));
  cancel.request_stop();
  report_batch_stage(context, std::nullopt, "uploading", "late");
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                R"({"jobId":"job-1","level":"info","type":"cleanup","message":"Batch 2: Removing uploads.",)"
                R"("details":{"batch":2,"itemId":null,"stage":"cleanup"}})",
                R"({"jobId":"job-1","level":"warning","type":"validation_retry","message":"Batch 2: b.jpg: Answer rejected.",)"
                R"("details":{"batch":2,"itemId":"item-b.jpg","stage":"validation_retry"}})"}));

  bool spawned = false;
  queue_run_batch(services(), job_.id, 1, job_.items, [&] { spawned = true; });
  EXPECT_TRUE(spawned);
  EXPECT_EQ(states()[2], "batch_queued|/proxies/c.mp4|-");
  EXPECT_EQ(events().back(),
            R"({"jobId":"job-1","level":"info","type":"batch_queued","message":"Batch 2 queued: 3 files (a.jpg, b.jpg, c.mp4).",)"
            R"("details":{"batch":2,"itemIds":["item-a.jpg","item-b.jpg","item-c.mp4"]}})");

  fail_batch_items(services(), job_.id, 0, {job_.items[0]}, "No usable Gemini API keys remain.");
  EXPECT_EQ(states()[0], "failed|/proxies/a.jpg|No usable Gemini API keys remain.");
  EXPECT_EQ(events().back(), R"({"jobId":"job-1","level":"error","type":"batch_failed",)"
                             R"("message":"Batch 1: No usable Gemini API keys remain.","details":null})");
  // Every event is kept with the job as well.
  EXPECT_EQ(ok(db::list_automation_events(pool(), job_.id)).size(), events().size());

  std::vector<runner::automation_result::ItemValidationOutcome> outcomes(2);
  outcomes[0].item_id = "item-b.jpg";
  outcomes[0].result = AutomationMetadataResult{};
  outcomes[1].item_id = "item-a.jpg";
  outcomes[1].error = "rejected";
  std::vector<std::string> left;
  for (const auto& item : retain_run_items(job_.items, outcomes)) left.push_back(item.id);
  EXPECT_EQ(left, (std::vector<std::string>{"item-a.jpg", "item-c.mp4"}));
}

}  // namespace
}  // namespace quillet::ai::gemini_runs
