#include "db/destination/destination_queue.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "db/destination/destination_test_support.h"
#include "db/job_rows.h"
#include "db/job_test_support.h"
#include "lib/json/codec.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::DestinationJobSummary;

class DestinationQueueTest : public RepositoryFixture {
 protected:
  void insert(const std::string& id, const std::string& state, const std::string& created = "2025-03-01T00:00:00Z",
              const std::vector<std::pair<std::string, std::string>>& items = {}) {
    models::DestinationJob job = destination_job(id, items, created);
    job.state = state;
    ok(insert_destination_job_row(pool(), job));
  }
  std::vector<std::string> listed(DestinationJobOrder order, std::uint64_t limit = 100) {
    std::vector<std::string> out;
    for (const DestinationJobSummary& s : ok(query_destination_jobs(pool(), limit, order)))
      out.push_back(s.queue_position ? fmt::format("{}@{}", s.id, *s.queue_position) : s.id);
    return out;
  }
};

TEST_F(DestinationQueueTest, QueuePositionsCloseUpAfterACancel) {
  insert("A", "queued");
  insert("B", "queued");
  insert("C", "queued");
  EXPECT_EQ(listed(DestinationJobOrder::RecentlyUpdated), (std::vector<std::string>{"C@3", "B@2", "A@1"}));
  ok(cancel_queued_destination_job(pool(), "B"));
  EXPECT_EQ(ok(list_queued_destination_job_ids(pool())), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(listed(DestinationJobOrder::ActiveFirst), (std::vector<std::string>{"C@2", "A@1", "B"}));
  EXPECT_EQ(ok(get_destination_queue_state(pool())), (models::DestinationQueueState{false, 2}));
}

TEST_F(DestinationQueueTest, ListOrdersLimitsAndItemStates) {
  EXPECT_TRUE(ok(query_destination_jobs(pool(), 10, DestinationJobOrder::ActiveFirst)).empty());
  insert("done-old", "uploaded", "2025-03-02T00:00:00Z");
  insert("done-new", "uploaded", "2025-03-02T00:00:00Z",
         {{"a1", "uploaded"}, {"a2", "failed"}, {"a3", "uploaded"}});
  insert("waiting", "queued", "2025-03-01T00:00:00Z");
  insert("running", "running", "2025-02-01T00:00:00Z");
  // Active first; then newest created; equal times newest inserted first.
  EXPECT_EQ(listed(DestinationJobOrder::ActiveFirst),
            (std::vector<std::string>{"waiting@1", "running", "done-new", "done-old"}));
  EXPECT_EQ(listed(DestinationJobOrder::ActiveFirst, 0), (std::vector<std::string>{"waiting@1"}));

  auto list = ok(query_destination_jobs(pool(), 10, DestinationJobOrder::ActiveFirst));
  EXPECT_EQ(list[2].item_count, 3u);
  EXPECT_EQ(json::to_json(list[2].item_states), R"({"failed":1,"uploaded":2})");
  EXPECT_EQ(list[1].item_count, 0u);
  EXPECT_TRUE(list[1].item_states.empty());
  EXPECT_EQ(list[1].queue_position, std::nullopt);

  exec_ok(db_, "BEGIN");
  for (int i = 1; i <= 600; ++i) add_destination_job(db_, fmt::format("bulk{}", i), {.state = "uploaded"});
  exec_ok(db_, "COMMIT");
  EXPECT_EQ(ok(query_destination_jobs(pool(), 10000, DestinationJobOrder::RecentlyUpdated)).size(), 500u);
}

TEST_F(DestinationQueueTest, BadItemStateRowFailsTheList) {
  insert("j", "queued", "t", {{"a1", "pending"}});
  exec_ok(db_, "UPDATE destination_job_items SET state=X'35'");
  EXPECT_EQ(error_of(query_destination_jobs(pool(), 10, DestinationJobOrder::ActiveFirst)),
            "Invalid column type Blob at index: 1, name: state");
}

TEST_F(DestinationQueueTest, PauseFlagSurvivesAndIsChecked) {
  insert("A", "queued");
  EXPECT_EQ(ok(set_destination_queue_paused(pool(), true)), (models::DestinationQueueState{true, 1}));
  EXPECT_EQ(ok(set_destination_queue_paused(pool(), true)), (models::DestinationQueueState{true, 1}));
  EXPECT_EQ(ok(get_destination_queue_state(pool())).paused, true);
  EXPECT_EQ(ok(set_destination_queue_paused(pool(), false)).paused, false);
  exec_ok(db_, "DELETE FROM destination_queue_control");
  EXPECT_EQ(error_of(get_destination_queue_state(pool())), "Query returned no rows");
  EXPECT_EQ(error_of(set_destination_queue_paused(pool(), true)), "Query returned no rows");
}

TEST_F(DestinationQueueTest, AssetsInActiveJobsAndAccountCounts) {
  insert("cancelled", "cancelled", "t", {{"a1", "cancelled"}});
  insert("queued", "queued", "t", {{"a2", "skipped_stock_policy"}});
  models::DestinationJob other = destination_job("elsewhere", {{"a3", "pending"}});
  other.destination_id = "adobestock";
  other.account_id = "acc2";
  ok(insert_destination_job_row(pool(), other));

  EXPECT_FALSE(ok(asset_in_active_destination_job(pool(), "shutterstock", {})));
  EXPECT_FALSE(ok(asset_in_active_destination_job(pool(), "shutterstock", {"a1"})));
  EXPECT_FALSE(ok(asset_in_active_destination_job(pool(), "shutterstock", {"a3"})));
  EXPECT_TRUE(ok(asset_in_active_destination_job(pool(), "shutterstock", {"a1", "a2"})));

  EXPECT_EQ(ok(count_account_destination_jobs(pool(), "acc")), 2u);
  EXPECT_EQ(ok(count_active_account_destination_jobs(pool(), "acc")), 1u);
  EXPECT_EQ(ok(count_active_account_destination_jobs(pool(), "nobody")), 0u);
}

}  // namespace
}  // namespace quillet::db
