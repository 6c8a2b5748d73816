#include "db/direct_transfer/direct_transfer_jobs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/job_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::DirectTransferJob;
using models::DirectTransferJobItem;

DirectTransferJob transfer_job(const std::string& id, const std::vector<std::string>& item_states,
                               const std::string& created = "2025-03-01T09:30:00.25+00:00",
                               const std::string& state = "queued") {
  DirectTransferJob job{id, "profile", "Profile", state, created, created, std::nullopt, std::nullopt, {}};
  for (std::size_t i = 0; i < item_states.size(); ++i)
    job.items.push_back(DirectTransferJobItem{fmt::format("{}-{}", id, i), id, fmt::format("asset{}", i),
                                              fmt::format("/local/{}.jpg", i), fmt::format("{}.jpg", i),
                                              item_states[i], 0, 1000 + i, std::nullopt});
  return job;
}

class DirectTransferJobsTest : public RepositoryFixture {
 protected:
  std::vector<std::string> item_rows(const std::string& job) {
    return rows_of(db_, "SELECT state, error FROM direct_transfer_job_items WHERE job_id='" + job + "' ORDER BY rowid");
  }
};

TEST_F(DirectTransferJobsTest, InsertLoadAndListCounts) {
  DirectTransferJob job = transfer_job("j", {"completed", "failed", "failed_uncertain", "cancelled", "queued"});
  job.send_group_id = "g";
  job.items[1].error = "E";
  ok(insert_direct_transfer_job(pool(), job));
  ok(insert_direct_transfer_job(pool(), transfer_job("empty", {}, "2025-03-02T00:00:00+00:00")));
  EXPECT_EQ(ok(load_direct_transfer_job(pool(), "j")), job);
  EXPECT_EQ(ok(load_direct_transfer_job(pool(), "empty"))->items.size(), 0u);
  EXPECT_EQ(ok(load_direct_transfer_job(pool(), "nope")), std::nullopt);

  auto list = ok(list_direct_transfer_jobs(pool(), 10));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "empty");
  EXPECT_EQ((std::vector<uint64_t>{list[0].item_count, list[0].completed_count, list[0].failed_count}),
            (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ((std::vector<uint64_t>{list[1].item_count, list[1].completed_count, list[1].failed_count}),
            (std::vector<uint64_t>{5, 1, 2}));
  EXPECT_EQ(list[1].send_group_id, "g");

  exec_ok(db_, "UPDATE direct_transfer_job_items SET transferred_bytes=-5 WHERE id='j-0'");
  EXPECT_EQ(ok(load_direct_transfer_job(pool(), "j"))->items[0].transferred_bytes, 0u);
}

// The job and its list row read the same head columns; every head field differs here,
// so a head column read from the wrong place shows in either.
TEST_F(DirectTransferJobsTest, JobAndListRowReadTheSameHead) {
  DirectTransferJob job = transfer_job("j", {"completed"}, "2025-03-01T09:30:00+00:00", "failed");
  job.profile_id = "profile-id";
  job.profile_title = "Profile title";
  job.updated_at_utc = "2025-03-01T10:00:00+00:00";
  job.error = "Host unreachable";
  job.send_group_id = "group";
  ok(insert_direct_transfer_job(pool(), job));

  EXPECT_EQ(ok(load_direct_transfer_job(pool(), "j")), job);
  const auto list = ok(list_direct_transfer_jobs(pool(), 10));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (models::DirectTransferJobSummary{"j", "profile-id", "Profile title", "failed",
                                                       "2025-03-01T09:30:00+00:00", "2025-03-01T10:00:00+00:00",
                                                       "Host unreachable", 1, 1, 0, "group"}));
}

TEST_F(DirectTransferJobsTest, AFailingItemLeavesNothingOfTheJob) {
  DirectTransferJob job = transfer_job("j", {"queued", "queued"});
  job.items[1].job_id = "no-such-job";
  EXPECT_NE(error_of(insert_direct_transfer_job(pool(), job)).find("FOREIGN KEY"), std::string::npos);
  EXPECT_EQ(int_of(db_, "SELECT (SELECT count(*) FROM direct_transfer_jobs) + "
                        "(SELECT count(*) FROM direct_transfer_job_items)"),
            0);
}

TEST_F(DirectTransferJobsTest, ListLimits) {
  exec_ok(db_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1005) "
               "INSERT INTO direct_transfer_jobs(id,profile_id,profile_title,state,created_at_utc,updated_at_utc) "
               "SELECT printf('j%04d', i),'p','P','completed','t','t' FROM n");
  EXPECT_TRUE(ok(list_direct_transfer_jobs(pool(), 0)).empty());
  auto all = ok(list_direct_transfer_jobs(pool(), 5000));
  ASSERT_EQ(all.size(), 1000u);
  // Equal creation times: descending id.
  EXPECT_EQ(all[0].id, "j1005");
}

TEST_F(DirectTransferJobsTest, NextQueuedJobAndCancel) {
  EXPECT_EQ(ok(load_next_queued_direct_transfer_job(pool())), std::nullopt);
  ok(insert_direct_transfer_job(pool(), transfer_job("running", {}, "2025-01-01T00:00:00+00:00", "running")));
  ok(insert_direct_transfer_job(pool(), transfer_job("late", {"queued"}, "2025-03-02T00:00:00+00:00")));
  ok(insert_direct_transfer_job(pool(), transfer_job("early", {"queued", "transferring"},
                                                     "2025-03-01T00:00:00+00:00")));
  EXPECT_EQ(ok(load_next_queued_direct_transfer_job(pool()))->id, "early");

  EXPECT_TRUE(ok(cancel_queued_direct_transfer_job(pool(), "early")));
  EXPECT_EQ(text_of(db_, "SELECT state FROM direct_transfer_jobs WHERE id='early'"), "cancelled");
  EXPECT_EQ(item_rows("early"), (std::vector<std::string>{"cancelled|<null>", "transferring|<null>"}));
  EXPECT_EQ(ok(load_next_queued_direct_transfer_job(pool()))->id, "late");

  EXPECT_FALSE(ok(cancel_queued_direct_transfer_job(pool(), "running")));
  EXPECT_FALSE(ok(cancel_queued_direct_transfer_job(pool(), "early")));
  EXPECT_FALSE(ok(cancel_queued_direct_transfer_job(pool(), "unknown")));
  EXPECT_EQ(text_of(db_, "SELECT state FROM direct_transfer_jobs WHERE id='running'"), "running");
}

TEST_F(DirectTransferJobsTest, InterruptedTransfersAfterARestart) {
  ok(insert_direct_transfer_job(pool(), transfer_job("run", {"completed", "transferring", "queued"}, "t0", "running")));
  ok(insert_direct_transfer_job(pool(), transfer_job("wait", {"queued"}, "t1", "queued")));
  ok(insert_direct_transfer_job(pool(), transfer_job("done", {"completed"}, "t2", "completed")));
  EXPECT_EQ(ok(fail_interrupted_direct_transfers(pool())), 2u);
  EXPECT_EQ(rows_of(db_, "SELECT id, state, error FROM direct_transfer_jobs ORDER BY rowid"),
            (std::vector<std::string>{"run|failed|direct_transfer_interrupted", "wait|queued|<null>",
                                      "done|completed|<null>"}));
  EXPECT_TRUE(is_change_stamp(text_of(db_, "SELECT updated_at_utc FROM direct_transfer_jobs WHERE id='run'")));
  EXPECT_EQ(text_of(db_, "SELECT updated_at_utc FROM direct_transfer_jobs WHERE id='wait'"), "t1");
  EXPECT_EQ(item_rows("run"), (std::vector<std::string>{"completed|<null>",
                                                         "failed_uncertain|direct_transfer_interrupted",
                                                         "queued|<null>"}));
  EXPECT_EQ(item_rows("wait"), (std::vector<std::string>{"queued|<null>"}));
  // The failed job is never handed out again; the queued one is.
  EXPECT_EQ(ok(load_next_queued_direct_transfer_job(pool()))->id, "wait");
  EXPECT_EQ(ok(fail_interrupted_direct_transfers(pool())), 0u);
}

TEST_F(DirectTransferJobsTest, StateProgressAndActiveCounts) {
  ok(insert_direct_transfer_job(pool(), transfer_job("a", {"queued"})));
  ok(insert_direct_transfer_job(pool(), transfer_job("b", {}, "t", "running")));
  ok(insert_direct_transfer_job(pool(), transfer_job("c", {}, "t", "failed")));
  DirectTransferJob other = transfer_job("d", {});
  other.profile_id = "other";
  ok(insert_direct_transfer_job(pool(), other));
  EXPECT_EQ(ok(count_active_profile_transfers(pool(), "profile")), 2u);

  ok(set_direct_transfer_job_state(pool(), "a", "running", std::string("E")));
  ok(set_direct_transfer_job_state(pool(), "unknown", "running", std::nullopt));
  EXPECT_EQ(rows_of(db_, "SELECT state, error FROM direct_transfer_jobs WHERE id='a'"),
            (std::vector<std::string>{"running|E"}));

  ok(update_direct_transfer_item(pool(), "a-0", "transferring", 10, 1000, std::string("slow")));
  ok(update_direct_transfer_item(pool(), "a-0", "completed", 1000, 1000, std::nullopt));
  ok(update_direct_transfer_item(pool(), "unknown", "completed", 1, 1, std::nullopt));
  auto item = ok(load_direct_transfer_job(pool(), "a"))->items[0];
  EXPECT_EQ(item.state, "completed");
  EXPECT_EQ(item.transferred_bytes, 1000u);
  EXPECT_EQ(item.error, std::nullopt);
}

TEST_F(DirectTransferJobsTest, ProgressReportsLeaveTheConnectionsDurabilityLevel) {
  ok(insert_direct_transfer_job(pool(), transfer_job("a", {"queued"})));
  ok(update_direct_transfer_item(pool(), "a-0", "transferring", 0, 1000, std::string("slow")));
  // The one idle connection, which the next call borrows, at a level of its own.
  {
    PooledConnection conn = ok(pool().borrow());
    ok(conn->exec("PRAGMA synchronous=OFF"));
  }
  ASSERT_EQ(pool().idle_count(), 1u);
  ok(record_direct_transfer_progress(pool(), "a-0", 600, 1000));
  EXPECT_EQ(rows_of(db_, "SELECT state, transferred_bytes, total_bytes, error FROM direct_transfer_job_items"),
            (std::vector<std::string>{"transferring|600|1000|<null>"}));
  EXPECT_EQ(*ok(pool().borrow())->query_int64("PRAGMA synchronous"), 0);

  // Its commit is its own: a caller's transaction is refused and nothing is written.
  PooledConnection conn = ok(pool().borrow());
  Result<Transaction> tx = Transaction::begin(*conn);
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(error_of(record_direct_transfer_progress(*conn, "a-0", 900, 1000)), kMustRunAlone);
  ok(tx->commit());
  EXPECT_EQ(rows_of(db_, "SELECT transferred_bytes FROM direct_transfer_job_items"),
            (std::vector<std::string>{"600"}));
}

// The end of a run kept from the catalog lands over a job in the queue or running,
// and over none that has ended.
// A run's end ends its items left transferring with it (their data may have
// reached the host); queued ones never began. Kept, it lands only over a job that
// still shows its run.
TEST_F(DirectTransferJobsTest, AKeptEndLandsOverAQueuedOrRunningJobAndNeverOverAnEndedOne) {
  struct Case {
    std::string state;
    bool lands;
  };
  for (const Case& c : std::vector<Case>{{"queued", true},
                                         {"running", true},
                                         {"completed", false},
                                         {"partially_completed", false},
                                         {"failed", false},
                                         {"cancelled", false}}) {
    SCOPED_TRACE(c.state);
    exec_ok(db_, "DELETE FROM direct_transfer_jobs");
    ok(insert_direct_transfer_job(pool(), transfer_job("j", {"transferring", "queued", "completed"}, "t0", c.state)));
    EXPECT_EQ(ok(end_direct_transfer_run(pool(), "j", "failed", std::string("E"), direct_transfer_job_run_states())),
              c.lands);
    EXPECT_EQ(rows_of(db_, "SELECT state, error, updated_at_utc != 't0' FROM direct_transfer_jobs"),
              std::vector<std::string>{c.lands ? "failed|E|1" : c.state + "|<null>|0"});
    EXPECT_EQ(item_rows("j"), (std::vector<std::string>{c.lands ? "failed_uncertain|E" : "transferring|<null>",
                                                         "queued|<null>", "completed|<null>"}));
  }
  EXPECT_FALSE(ok(end_direct_transfer_run(pool(), "unknown", "failed", std::nullopt, direct_transfer_job_run_states())));
  // Written at once over whatever the row shows; an end without an error of its own
  // gives an item still at work the interrupted error.
  ok(insert_direct_transfer_job(pool(), transfer_job("k", {"transferring"}, "t0", "running")));
  EXPECT_TRUE(ok(end_direct_transfer_run(pool(), "k", "completed", std::nullopt)));
  EXPECT_EQ(item_rows("k"), std::vector<std::string>{"failed_uncertain|direct_transfer_interrupted"});
  EXPECT_FALSE(ok(end_direct_transfer_run(pool(), "unknown", "failed", std::nullopt)));
  // The claim's write over the queued row stays a plain conditional state.
  EXPECT_FALSE(ok(set_direct_transfer_job_state_if(pool(), "k", {"queued"}, "queued", std::nullopt)));
}

}  // namespace
}  // namespace quillet::db
