// The delivery queue and its jobs as the activity view reads and drives them.

#include <gtest/gtest.h>

#include <string>

#include "commands/command_test_support.h"
#include "db/destination/destination_jobs.h"
#include "db/destination/destination_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/value.h"
#include "lib/json/write.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class DestinationQueueCommands : public quillet::testing::CommandFixture<RepositoryFixture> {
 protected:
  // Writes the row directly, without the create command, so a test can set any state and date it
  // likes.
  void insert(const models::DestinationJob& job) { ok(insert_destination_job_row(pool(), job)); }
  std::string state_of(const std::string& job_id) {
    return ok_value(call("get_destination_job", R"({"jobId":")" + job_id + R"("})")).find("state")->as_string();
  }
};

TEST_F(DestinationQueueCommands, ListingPutsActiveJobsFirstWithinItsLimits) {
  // The finished job has the later date, 2026 against 2020, so listing by date alone would put it
  // first.
  models::DestinationJob finished = destination_job("finished", {}, "2026-12-18T09:00:00Z");
  finished.state = "uploaded";
  insert(finished);
  insert(destination_job("queued", {}, "2020-01-01T00:00:00Z"));

  const json::Value listed = ok_value(call("list_destination_jobs", R"({"limit":10})"));
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(listed.as_array()[0].find("id")->as_string(), "queued");
  // Queue positions count from 1; a job that is no longer waiting still has the field, but null.
  EXPECT_EQ(listed.as_array()[0].find("queuePosition")->as_u64(), 1u);
  EXPECT_EQ(listed.as_array()[1].find("id")->as_string(), "finished");
  EXPECT_TRUE(listed.as_array()[1].find("queuePosition")->is_null());
  // A limit of 0 is raised to 1, whereas a negative one is an error.
  EXPECT_EQ(ok_value(call("list_destination_jobs", R"({"limit":0})")).as_array().size(), 1u);
  EXPECT_FALSE(call("list_destination_jobs", R"({"limit":-1})").ok());

  // With the two jobs above there are 502 rows, so a limit of 1000 returning 500 shows the upper
  // cap.
  for (int i = 0; i < 500; ++i) insert(destination_job("j" + std::to_string(i)));
  EXPECT_EQ(ok_value(call("list_destination_jobs", R"({"limit":1000})")).as_array().size(), 500u);
}

TEST_F(DestinationQueueCommands, PauseKeepsTheQueueFromStartingAndCancelEndsAQueuedJob) {
  for (const char* id : {"a", "b", "c"}) add_asset(id);
  // One item is already settled as skipped, to show that a cancel touches only the pending ones.
  insert(destination_job("q", {{"a", "pending"}, {"b", "skipped_uploaded"}, {"c", "pending"}}));

  // queuedCount counts jobs, not items: three items in one job give 1.
  EXPECT_EQ(json::write_compact(ok_value(call("pause_destination_queue"))), R"({"paused":true,"queuedCount":1})");
  const json::Value status = ok_value(call_entry("start_destination_queue"));
  // Starting a paused queue is not an error; it reports no active run and leaves the job queued.
  EXPECT_FALSE(status.find("active")->as_bool());
  EXPECT_EQ(state_of("q"), "queued");

  EXPECT_FALSE(ok_value(call_entry("cancel_destination_job", R"({"jobId":"q"})")).find("active")->as_bool());
  const json::Value job = ok_value(call("get_destination_job", R"({"jobId":"q"})"));
  EXPECT_EQ(job.find("state")->as_string(), "cancelled");
  const json::Array& items = job.find("items")->as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].find("state")->as_string(), "cancelled");
  // The skipped item keeps its outcome while its pending neighbours become cancelled.
  EXPECT_EQ(items[1].find("state")->as_string(), "skipped_uploaded");
  EXPECT_EQ(items[2].find("state")->as_string(), "cancelled");

  // Resuming finds nothing to run, since the only job was cancelled during the pause.
  EXPECT_FALSE(ok_value(call_entry("resume_destination_queue")).find("active")->as_bool());
  EXPECT_EQ(json::write_compact(ok_value(call("get_destination_queue_state"))), R"({"paused":false,"queuedCount":0})");

  // Only a queued job, or one whose run is active, can be cancelled.
  models::DestinationJob failed = destination_job("f");
  // The state is set before the insert, so the job was never queued as far as the catalog knows.
  failed.state = "failed";
  insert(failed);
  EXPECT_EQ(error_of(call_entry("cancel_destination_job", R"({"jobId":"f"})")), "quillet:destinationJobNotQueued");
  // The refused cancel must leave the stored state as it was.
  EXPECT_EQ(state_of("f"), "failed");
  EXPECT_EQ(error_of(call("get_destination_job", R"({"jobId":"nope"})")), "quillet:destinationJobNotFound");
  EXPECT_EQ(error_of(call_entry("start_destination_job", R"({"jobId":"nope"})")), "quillet:destinationJobNotFound");
}

}  // namespace
}  // namespace quillet::db
