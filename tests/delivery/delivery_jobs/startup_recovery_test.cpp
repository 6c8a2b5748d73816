/*
 * Exercises what happens to delivery jobs left over from an earlier run of the program, and the
 * background thread that reapplies results. Recovery takes claimed results first, then interrupts
 * jobs that are still active, then applies pending receipts. Reapplying walks the latest finished
 * jobs and calls a receipts step and a result step for each. The appliers are passed in as
 * callbacks, so the tests record the calls and can make a chosen job fail. The thread tests cover
 * the two ways to end it, stop and wait, and that it runs at most one body.
 */
#include "delivery/delivery_jobs/startup_recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/destination/destination_jobs.h"
#include "db/destination/destination_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::delivery::delivery_jobs {
namespace {

using db::testing::ok;
namespace fs = std::filesystem;

// Pads the number to twelve digits, so job_uuid(7) ends in 000000000007 and the ids sort in the
// order of their numbers.
std::string job_uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

class StartupRecoveryTest : public db::testing::RepositoryFixture {
 protected:
  // The job has no items; state, operation and update time are all that these tests vary.
  void job(const std::string& id, const std::string& state, const std::string& operation = "upload",
           const std::string& updated = "2026-01-01T00:00:00Z") {
    models::DestinationJob j = db::testing::destination_job(id, {}, updated);
    j.state = state;
    j.operation = operation;
    ok(db::insert_destination_job_row(pool(), j));
  }
  void pending_marker(const std::string& folder) {
    // The file is empty: its presence in the job's receipts folder is the whole signal.
    test::write_text(services().profile().destination_jobs_dir() / folder / "receipts" / ".pending", "");
  }
  // The applier notes the call before it decides on failure, so a refused job still shows up in
  // calls. It holds calls by reference, so the vector must outlive it; tag and failing are copied.
  JobApplier recorder(std::vector<std::string>& calls, const std::string& tag, const std::string& failing = "") {
    return [&calls, tag, failing](const std::string& id) -> Status {
      calls.push_back(tag + " " + id);
      if (id == failing) return fail("disk full");
      return {};
    };
  }
  std::string state_of(const std::string& id) {
    return db::testing::text_of(db_, "SELECT state FROM destination_jobs WHERE id='" + id + "'");
  }
};

TEST_F(StartupRecoveryTest, InterruptsRunningJobsAndAppliesPendingReceiptsOfSettledOnes) {
  std::vector<std::string> calls, log;
  const LogLine to_log = [&log](std::string_view line) { log.emplace_back(line); };
  // No jobs folder yet: the claimed results, then the interruption of what is left.
  // The first claimed result lands (as its application would leave the job), the
  // second is refused.
  job(job_uuid(1), "result_pending");
  job(job_uuid(6), "result_pending");
  job(job_uuid(7), "running");
  // Records the state at the moment of the call, which proves that claimed results are handled
  // while the job is still "result_pending", before any interruption.
  const JobApplier finish_claimed = [&](const std::string& id) -> Status {
    calls.push_back("claimed " + id + " " + state_of(id));
    if (id == job_uuid(1)) return fail("disk full");
    db::testing::exec_ok(db_, "UPDATE destination_jobs SET state='uploaded' WHERE id='" + id + "'");
    return {};
  };
  // Two jobs are interrupted: 1, whose result was refused, and 7, which was running. Job 6 reached
  // "uploaded" in the callback and is left alone.
  EXPECT_EQ(ok(receipt_recover_all(services(), recorder(calls, "receipts"), finish_claimed, to_log)), 2u);
  EXPECT_EQ(calls, (std::vector<std::string>{"claimed " + job_uuid(1) + " result_pending",
                                             "claimed " + job_uuid(6) + " result_pending"}));
  EXPECT_EQ(log, (std::vector<std::string>{"Destination result recovery failed for " + job_uuid(1) + ": disk full"}));
  EXPECT_EQ(state_of(job_uuid(1)), "interrupted");
  EXPECT_EQ(state_of(job_uuid(6)), "uploaded");
  EXPECT_EQ(state_of(job_uuid(7)), "interrupted");
  calls.clear();
  log.clear();

  // Job 1 is still "interrupted" from the first pass, so these add a running, a queued and a
  // failed job, all with a pending marker.
  job(job_uuid(2), "running");
  job(job_uuid(3), "queued");
  job(job_uuid(4), "failed");
  for (int n : {1, 2, 3, 4}) pending_marker(job_uuid(n));
  pending_marker(job_uuid(9));     // no such job
  pending_marker("not-a-job");      // not a job folder
  fs::create_directories(services().profile().destination_jobs_dir() / job_uuid(5));  // no marker
  job(job_uuid(5), "failed");

  // Only job 2 is interrupted this time, hence 1. It also gets its receipts applied in the same
  // pass, so the interruption must come first. Job 1 fails and is logged, yet the others are still
  // handled. No job is "result_pending", so nothing is tagged "claimed".
  EXPECT_EQ(ok(receipt_recover_all(services(), recorder(calls, "receipts", job_uuid(1)), recorder(calls, "claimed"),
                                   to_log)),
            1u);
  // Sorted so that the check does not depend on the order in which the jobs are visited.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"receipts " + job_uuid(1), "receipts " + job_uuid(2),
                                             "receipts " + job_uuid(4)}));
  EXPECT_EQ(log, (std::vector<std::string>{"Destination receipt recovery failed for " + job_uuid(1) + ": disk full"}));
  EXPECT_EQ(state_of(job_uuid(2)), "interrupted");
  // A queued job is neither interrupted nor given its receipts, even with a marker in its folder.
  EXPECT_EQ(state_of(job_uuid(3)), "queued");
}

TEST_F(StartupRecoveryTest, ReapplyTakesTheHundredLatestEligibleJobsReceiptsFirst) {
  // 101 finished uploads, the oldest one updated first.
  for (int n = 0; n < 101; ++n)
    job(job_uuid(n), "uploaded", "upload", fmt::format("2026-01-01T00:{:02}:{:02}Z", n / 60, n % 60));
  // These are newer than every upload, so they take places among the hundred. This one is ruled
  // out by its operation, the next two by their state.
  job("inspect", "submitted", "inspect", "2026-02-01T00:00:00Z");
  job("blocked", "blocked", "upload", "2026-02-01T00:00:00Z");
  job("active", "running", "upload", "2026-02-01T00:00:00Z");
  job("partial", "partially_completed", "submit", "2026-02-01T00:00:00Z");

  std::vector<std::string> calls, log;
  // The result step fails for "partial", and the empty log below shows that this is not reported
  // as a line and does not stop the jobs after it.
  reapply_destination_results(services(), recorder(calls, "receipts"), recorder(calls, "result", "partial"),
                              std::stop_token{}, [&log](std::string_view line) { log.emplace_back(line); });
  EXPECT_TRUE(log.empty());
  // The four newer jobs leave 96 places for uploads, numbers 100 down to 5. With "partial" that
  // makes 97 eligible jobs, each with two calls. Jobs that are not eligible are not replaced by
  // older ones.
  ASSERT_EQ(calls.size(), 2u * 97u);  // 100 listed: four newer jobs, three of them not eligible
  EXPECT_EQ(calls[0], "receipts partial");
  EXPECT_EQ(calls[1], "result partial");
  EXPECT_EQ(calls[2], "receipts " + job_uuid(100));
  EXPECT_EQ(calls.back(), "result " + job_uuid(5));  // the 100th most recently updated

  std::stop_source stopped;
  // The stop is requested before the call, so not even the first job may be touched.
  stopped.request_stop();
  calls.clear();
  reapply_destination_results(services(), recorder(calls, "receipts"), recorder(calls, "result"), stopped.get_token(),
                              [](std::string_view) {});
  EXPECT_TRUE(calls.empty());
}

TEST(DestinationResultReapplyThread, StopEndsTheBodyAndJoins) {
  DestinationResultReapply thread;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(thread
                  .start([&ended](std::stop_token stop) {
                    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ended = true;
                  })
                  .ok());
  // Returns only after the body has ended. The body writes to a local variable by reference, so it
  // must be over before the test leaves its scope.
  thread.stop();
  EXPECT_TRUE(ended);
  thread.stop();  // a second stop finds nothing to join
  // Stopped, it starts nothing more.
  std::atomic<bool> ran{false};
  // A start after the stop still reports success; it just does not run the body.
  ASSERT_TRUE(thread.start([&ran](std::stop_token) { ran = true; }).ok());
  thread.stop();
  EXPECT_FALSE(ran);
}

TEST(DestinationResultReapplyThread, WaitLetsTheBodyFinishAndStartsNothingMore) {
  DestinationResultReapply thread;
  std::atomic<bool> stop_seen{false}, ended{false};
  ASSERT_TRUE(thread
                  .start([&](std::stop_token stop) {
                    // Keeps the body busy long enough for wait to be called meanwhile. Had wait
                    // requested a stop, stop_seen would normally turn true.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    stop_seen = stop.stop_requested();
                    ended = true;
                  })
                  .ok());
  thread.wait();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(stop_seen);
  // Run once: a start after the body ended starts nothing.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(thread.start([&ran](std::stop_token) { ran = true; }).ok());
  // Joins whatever might have been started, so that ran is read only when no body can still set
  // it.
  thread.stop();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs
