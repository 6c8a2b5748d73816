/*
 * Drives automation jobs and their items through requeueing, validation, the end of a run,
 * recovery at start and the single-row setters, and asks which jobs count as active. The tests
 * seed rows with known errors and times, call a repository function, and compare the row text, so
 * a column changed by mistake shows up as well. Job and item rows are checked side by side because
 * several operations must write both or neither. A refusal comes back as an error code or as a
 * false result, and the rows must then stay as they were.
 */
#include "db/repository/automation_jobs/job_state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>

#include "db/job_rows.h"
#include "db/job_test_support.h"
#include "db/repository/automation_jobs/background_activity.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class AutomationJobStateTest : public RepositoryFixture {
 protected:
  // The error "old" and the time "t0" are markers: a job row that still shows "old" after a call
  // was not given a new error.
  void put_job(const std::string& id, const std::string& state) {
    add_automation_job(db_, id, {.state = state, .error = "old", .created = "t0", .updated = "t0"});
  }
  // Item "<job>-<n>" of asset "a<n>", with a proxy path and a result unless told otherwise.
  void put_item(const std::string& job, int n, const std::string& state, bool proxy = true,
                const std::optional<std::string>& error = std::nullopt) {
    // The token depends on n alone, so items with the same number in two jobs share it. Tests that
    // fill several jobs this way need tokens to be unique within a job and not across the table.
    add_automation_job_item(db_, job, fmt::format("{}-{}", job, n),
                            {.state = state,
                             .asset = fmt::format("a{}", n),
                             .token = fmt::format("tok{}", n),
                             .proxy = proxy ? std::optional(fmt::format("/p/{}", n)) : std::nullopt,
                             .result = "{}",
                             .error = error,
                             .created = "t0",
                             .updated = "t0"});
  }
  // "state|proxy|result|error" of every item of the job, in order.
  std::vector<std::string> items(const std::string& job) {
    // Nulls come out as "<null>" and so stay distinct from empty text. Sorting by rowid keeps the
    // order of insertion, which lets the tests pick item n as element n-1.
    return rows_of(db_, "SELECT state, proxy_path, result_json, error FROM automation_job_items WHERE job_id='" +
                            job + "' ORDER BY rowid");
  }
  std::string job_row(const std::string& job) {
    // In SQLite, joining text with a null gives null, so without ifnull a job with no error would
    // lose its state here too.
    return text_of(db_, "SELECT state || '|' || ifnull(error,'<null>') FROM automation_jobs WHERE id='" + job + "'");
  }
};

TEST_F(AutomationJobStateTest, RequeueChosenAssetsIsAllOrNothing) {
  put_job("j", "validated");
  put_item("j", 1, "validated");
  put_item("j", 2, "queued");
  put_item("j", 3, "failed");
  const auto before = items("j");

  EXPECT_EQ(error_of(requeue_automation_items(pool(), "j", {})), "automation.invalid_selection");
  // "a1" could be requeued by itself, but "a2" is already queued, and one unavailable item refuses
  // the whole selection.
  EXPECT_EQ(error_of(requeue_automation_items(pool(), "j", {"a1", "a2"})), "automation.regenerate_items_unavailable");
  // A repeated id is refused as well: two ids are asked for, but only one item answers to them.
  EXPECT_EQ(error_of(requeue_automation_items(pool(), "j", {"a1", "a1"})), "automation.regenerate_items_unavailable");
  EXPECT_EQ(items("j"), before);
  EXPECT_EQ(job_row("j"), "validated|old");

  // A validated and a failed item both return to the queue and lose their proxy, result and error.
  // Item 2 was not chosen and must equal its earlier text.
  EXPECT_EQ(ok(requeue_automation_items(pool(), "j", {"a1", "a3"})), 2u);
  EXPECT_EQ(items("j"), (std::vector<std::string>{"queued|<null>|<null>|<null>", before[1],
                                                   "queued|<null>|<null>|<null>"}));
  EXPECT_EQ(job_row("j"), "queued|<null>");
  // One stamp for all rows the operation wrote.
  EXPECT_EQ(rows_of(db_, "SELECT DISTINCT updated_at_utc FROM automation_job_items WHERE state='queued' AND id<>'j-2' "
                         "UNION SELECT updated_at_utc FROM automation_jobs"),
            (std::vector<std::string>{text_of(db_, "SELECT updated_at_utc FROM automation_jobs")}));
  // Equal stamps would also be found if the rows had all kept the seeded "t0"; this check shows
  // that the shared stamp is a new one.
  EXPECT_TRUE(is_change_stamp(text_of(db_, "SELECT updated_at_utc FROM automation_jobs")));

  // A job that does not exist gives the same code as an item that cannot be requeued, so the code
  // does not tell the two apart.
  EXPECT_EQ(error_of(requeue_automation_items(pool(), "other", {"a1"})), "automation.regenerate_items_unavailable");
}

TEST_F(AutomationJobStateTest, RequeueFailedItems) {
  put_job("j", "validated");
  put_item("j", 1, "validated");
  // Having nothing to requeue is an error and not a count of 0, and the job must not slip back to
  // "queued" because of it.
  EXPECT_EQ(error_of(requeue_failed_automation_items(pool(), "j")), "automation.no_failed_items");
  EXPECT_EQ(job_row("j"), "validated|old");
  EXPECT_EQ(error_of(requeue_failed_automation_items(pool(), "unknown")), "automation.no_failed_items");

  put_item("j", 2, "failed");
  put_item("j", 3, "validation_failed");
  // Both "failed" and "validation_failed" count as failed here, which gives 2; the validated item
  // is not counted.
  EXPECT_EQ(ok(requeue_failed_automation_items(pool(), "j")), 2u);
  EXPECT_EQ(items("j")[2], "queued|<null>|<null>|<null>");
  EXPECT_EQ(job_row("j"), "queued|<null>");
}

TEST_F(AutomationJobStateTest, ValidationNeedsEveryItemWithAProxy) {
  put_job("j", "awaiting_validation");
  put_item("j", 1, "ready");
  // Item 2 differs from item 1 only in having no proxy path, so that alone causes the refusal
  // below.
  put_item("j", 2, "ready", false);
  const auto before = items("j");
  std::vector<AutomationItemValidation> v = {{"j-1", "validated", R"({"x":1})", std::nullopt},
                                             {"j-2", "validated", std::nullopt, std::nullopt}};
  // The entry for "j-1" is valid, yet it must not be written when "j-2" is refused. The error ends
  // with the id of the item that stopped the save.
  EXPECT_EQ(error_of(save_automation_validation(pool(), "j", "validated", std::nullopt, v)),
            "automation.validation_item_missing: j-2");
  EXPECT_EQ(items("j"), before);
  EXPECT_EQ(job_row("j"), "awaiting_validation|old");

  v.pop_back();
  // "j-1" exists, but not in a job called "nope": an item is looked up together with its job.
  EXPECT_EQ(error_of(save_automation_validation(pool(), "nope", "validated", std::nullopt, v)),
            "automation.validation_item_missing: j-1");
  // The list need not cover the whole job. "j-2" is left out, so its missing proxy no longer
  // matters, and the job takes the state and error passed in.
  ok(save_automation_validation(pool(), "j", "validated_with_errors", "some failed", v));
  EXPECT_EQ(items("j")[0], R"(validated|/p/1|{"x":1}|<null>)");
  EXPECT_EQ(job_row("j"), "validated_with_errors|some failed");
}

TEST_F(AutomationJobStateTest, TheTwoCancellations) {
  // Both jobs get the same three items, so a difference in the outcome comes from the cancellation
  // mode alone.
  for (const char* job : {"p", "g"}) {
    put_job(job, "running");
    put_item(job, 1, "validated");
    put_item(job, 2, "failed", true, "F");
    put_item(job, 3, "ready");
  }
  // This mode drops the proxy path of each item, even the failed one, and cancels the validated
  // item too. The failed item keeps its state and its own error "F"; results stay in place.
  EXPECT_TRUE(ok(end_automation_run(pool(), "p", "cancelled", std::string("E"), ItemsAtWork::cancel_prepared)));
  EXPECT_EQ(items("p"), (std::vector<std::string>{"cancelled|<null>|{}|E", "failed|<null>|{}|F",
                                                   "cancelled|<null>|{}|E"}));
  EXPECT_EQ(job_row("p"), "cancelled|E");

  // This mode cancels only the item that was still "ready". Validated and failed items keep their
  // state, and all three keep their proxy paths.
  EXPECT_TRUE(ok(end_automation_run(pool(), "g", "cancelled", std::string("E"), ItemsAtWork::cancel)));
  EXPECT_EQ(items("g"), (std::vector<std::string>{"validated|/p/1|{}|<null>", "failed|/p/2|{}|F",
                                                   "cancelled|/p/3|{}|E"}));
  EXPECT_EQ(job_row("g"), "cancelled|E");

  // An unknown job: nothing written, and nothing left to write.
  EXPECT_FALSE(ok(end_automation_run(pool(), "x", "cancelled", std::string("E"), ItemsAtWork::cancel_prepared)));
  EXPECT_FALSE(ok(end_automation_run(pool(), "x", "cancelled", std::string("E"), ItemsAtWork::cancel)));

  // Only over a job that still shows the preparation.
  put_job("q", "ready");
  put_item("q", 1, "ready");
  // The list is a condition on the job's current state, given as the last argument. Job "q" is
  // "ready" and so is refused, while job "c" is "cancelling" and passes.
  const std::vector<std::string_view> preparing{"preparing", "cancelling"};
  EXPECT_FALSE(ok(end_automation_run(pool(), "q", "cancelled", std::string("E"), ItemsAtWork::cancel_prepared, preparing)));
  EXPECT_FALSE(ok(end_automation_run(pool(), "x", "cancelled", std::string("E"), ItemsAtWork::cancel_prepared, preparing)));
  EXPECT_EQ(items("q"), std::vector<std::string>{"ready|/p/1|{}|<null>"});
  EXPECT_EQ(job_row("q"), "ready|old");
  put_job("c", "cancelling");
  put_item("c", 1, "preparing");
  EXPECT_TRUE(ok(end_automation_run(pool(), "c", "cancelled", std::string("E"), ItemsAtWork::cancel_prepared, preparing)));
  EXPECT_EQ(items("c"), std::vector<std::string>{"cancelled|<null>|{}|E"});
  EXPECT_EQ(job_row("c"), "cancelled|E");
}

// A run's end leaves no item at work: those that rest (answered, failed,
// cancelled, or prepared and waiting) keep what they hold.
TEST_F(AutomationJobStateTest, ARunsEndEndsItsItemsStillAtWork) {
  put_job("j", "running");
  // Position matters: state i goes to item i+1, and the expected rows below follow that order.
  // Items 2, 7 and 8 (generating, batch_queued, queued) are the ones still at work.
  const std::vector<std::string> states{"validated", "generating", "failed", "validation_failed",
                                        "cancelled", "ready", "batch_queued", "queued"};
  // Each item starts with the error "F", so a resting item must still show "F" afterwards, while
  // an ended one shows "E".
  for (std::size_t i = 0; i < states.size(); ++i) put_item("j", static_cast<int>(i + 1), states[i], true, "F");
  put_job("other", "running");
  put_item("other", 1, "running");

  const std::string E = "E";
  // One item is "validated" but the job is "running". The refusal shows that the list is matched
  // against the job's state and not against its items.
  EXPECT_FALSE(ok(end_automation_run(pool(), "j", "failed", E, ItemsAtWork::fail, {"validated"})));
  EXPECT_EQ(job_row("j"), "running|old");
  // One matching state in the list is enough. Items failed in this mode keep their proxy path and
  // result, unlike those ended with cancel_prepared.
  EXPECT_TRUE(ok(end_automation_run(pool(), "j", "failed", E, ItemsAtWork::fail, {"queued", "running"})));
  EXPECT_EQ(job_row("j"), "failed|E");
  EXPECT_EQ(items("j"), (std::vector<std::string>{"validated|/p/1|{}|F", "failed|/p/2|{}|E", "failed|/p/3|{}|F",
                                                   "validation_failed|/p/4|{}|F", "cancelled|/p/5|{}|F",
                                                   "ready|/p/6|{}|F", "failed|/p/7|{}|E", "failed|/p/8|{}|E"}));
  // This item is at work too, but it belongs to another job and must not be touched by the end of
  // "j".
  EXPECT_EQ(items("other"), std::vector<std::string>{"running|/p/1|{}|<null>"});
  EXPECT_TRUE(ok(end_automation_run(pool(), "other", "failed", std::string("G"), ItemsAtWork::fail)));
  EXPECT_EQ(items("other"), std::vector<std::string>{"failed|/p/1|{}|G"});
  EXPECT_FALSE(ok(end_automation_run(pool(), "x", "failed", E, ItemsAtWork::fail)));

  // Any end ends them, an end without an error with the unfinished message; one
  // that never began leaves its items as they were made.
  put_job("v", "running");
  put_item("v", 1, "validated");
  put_item("v", 2, "queued");
  // Without an error the job's own error becomes null, but the queued item still needs a reason
  // for its failure and gets the fixed message.
  EXPECT_TRUE(ok(end_automation_run(pool(), "v", "validated_with_errors", std::nullopt, ItemsAtWork::fail)));
  EXPECT_EQ(job_row("v"), "validated_with_errors|<null>");
  EXPECT_EQ(items("v"), (std::vector<std::string>{"validated|/p/1|{}|<null>",
                                                   fmt::format("failed|/p/2|{{}}|{}", kAutomationItemUnfinishedMessage)}));
  put_job("n", "preparing");
  put_item("n", 1, "queued");
  // Under ItemsAtWork::fail a queued item would be failed; here the job row is written and the
  // item is left alone.
  EXPECT_TRUE(ok(end_automation_run(pool(), "n", "insufficient_space", std::string("full"), ItemsAtWork::untouched)));
  EXPECT_EQ(job_row("n"), "insufficient_space|full");
  EXPECT_EQ(items("n"), std::vector<std::string>{"queued|/p/1|{}|<null>"});

  // One item alone, only while it is at work.
  put_job("k", "running");
  put_item("k", 1, "uploading");
  put_item("k", 2, "validated");
  ok(fail_live_automation_item(pool(), "k-1", "E"));
  // The validated item is skipped without an error, so success here does not mean that a row was
  // changed.
  ok(fail_live_automation_item(pool(), "k-2", "E"));
  EXPECT_EQ(items("k"), (std::vector<std::string>{"failed|/p/1|{}|E", "validated|/p/2|{}|<null>"}));
}

TEST_F(AutomationJobStateTest, InterruptedRunsFailOnceAtStart) {
  put_job("run", "running");
  put_item("run", 1, "validated");
  put_item("run", 2, "running");
  put_item("run", 3, "failed", true, "F");
  put_job("rdy", "ready");
  put_item("rdy", 1, "ready");
  // A run's end that landed while items of it were still at work: they are ended,
  // what rests stays; so do the items of a job in any other state.
  put_job("end", "failed");
  const std::vector<std::string> ended{"validated", "batch_queued", "failed", "validation_failed",
                                       "cancelled", "ready", "proxying"};
  for (std::size_t i = 0; i < ended.size(); ++i) put_item("end", static_cast<int>(i + 1), ended[i]);
  put_job("some", "validated_with_errors");
  put_item("some", 1, "generating");
  // The count covers jobs and not items: only "run" goes to failed, although two items of "end"
  // are ended in the same call.
  EXPECT_EQ(ok(fail_interrupted_automation_jobs(pool())), 1u);
  const std::string msg = "Automation run was interrupted when Quillet stopped.";
  // Only the running item takes the interruption message. The item that had already failed keeps
  // "F", so the earlier cause is not lost.
  EXPECT_EQ(items("run"), (std::vector<std::string>{"validated|/p/1|{}|<null>", "failed|/p/2|{}|" + msg,
                                                     "failed|/p/3|{}|F"}));
  EXPECT_EQ(job_row("run"), "failed|" + msg);
  EXPECT_EQ(job_row("rdy"), "ready|old");
  EXPECT_EQ(items("rdy"), (std::vector<std::string>{"ready|/p/1|{}|<null>"}));
  // This job was already failed, so its error stays "old" even though its batch_queued and
  // proxying items are now failed.
  EXPECT_EQ(job_row("end"), "failed|old");
  EXPECT_EQ(items("end"), (std::vector<std::string>{"validated|/p/1|{}|<null>", "failed|/p/2|{}|" + msg,
                                                     "failed|/p/3|{}|<null>", "validation_failed|/p/4|{}|<null>",
                                                     "cancelled|/p/5|{}|<null>", "ready|/p/6|{}|<null>",
                                                     "failed|/p/7|{}|" + msg}));
  // Item clean-up does not reach each finished job: under "validated_with_errors" a generating
  // item stays as it is.
  EXPECT_EQ(items("some"), (std::vector<std::string>{"generating|/p/1|{}|<null>"}));
  // The first call left no job running, so a repeat finds nothing to fail and returns 0.
  EXPECT_EQ(ok(fail_interrupted_automation_jobs(pool())), 0u);
}

TEST_F(AutomationJobStateTest, SingleRowSetters) {
  put_job("j", "ready");
  put_item("j", 1, "validated");
  put_item("j", 2, "validated", false);
  put_item("j", 3, "validation_failed");

  // Unknown ids change nothing and succeed.
  ok(set_automation_job_state(pool(), "x", "running", std::nullopt));
  ok(set_automation_item_state(pool(), "x", "running", std::nullopt, std::nullopt));

  ok(set_automation_job_state(pool(), "j", "running", std::nullopt));
  EXPECT_EQ(job_row("j"), "running|<null>");

  // Items 1 and 3 have a proxy to start from and go back to "ready" without their result. Item 2
  // has none, so it keeps its state and result and is left out of the count.
  EXPECT_EQ(ok(reset_items_for_regeneration(pool(), "j")), 2u);
  EXPECT_EQ(items("j"), (std::vector<std::string>{"ready|/p/1|<null>|<null>", "validated|<null>|{}|<null>",
                                                   "ready|/p/3|<null>|<null>"}));

  // The optional arguments are written as given: the missing proxy path clears "/p/1" and does not
  // mean "keep the old value".
  ok(set_automation_item_state(pool(), "j-1", "proxying", std::nullopt, std::string("e")));
  EXPECT_EQ(items("j")[0], "proxying|<null>|<null>|e");
  // Setting a proxy also clears the error "e" left by the call before.
  ok(set_automation_item_proxy(pool(), "j-1", "proxy_ready", "/new", "tok9"));
  EXPECT_EQ(items("j")[0], "proxy_ready|/new|<null>|<null>");
  // "tok3" already belongs to "j-3" of the same job, so the database's uniqueness rule rejects it
  // and its message reaches the caller.
  EXPECT_NE(error_of(set_automation_item_proxy(pool(), "j-1", "proxy_ready", "/new", "tok3")).find("UNIQUE"),
            std::string::npos);

  ok(save_automation_item_result(pool(), "j-3", "validated", AutomationMetadataResult{"f", "t", "d", {"k"}},
                                 std::nullopt));
  EXPECT_EQ(items("j")[2], R"(validated|/p/3|{"filename":"f","title":"t","description":"d","keywords":["k"]}|<null>)");
  // A missing result overwrites the stored JSON with null, while the proxy path is left in place.
  ok(save_automation_item_result(pool(), "j-3", "failed", std::nullopt, std::string("bad")));
  EXPECT_EQ(items("j")[2], "failed|/p/3|<null>|bad");

  // The stamp is kept for comparison after the proxies are cleared. "j-3" still has a path at this
  // point, so its row is one that the clearing changes.
  const std::string stamp = text_of(db_, "SELECT updated_at_utc FROM automation_job_items WHERE id='j-3'");
  EXPECT_TRUE(is_change_stamp(stamp)) << stamp;
  ok(clear_automation_item_proxies(pool(), "j"));
  EXPECT_EQ(rows_of(db_, "SELECT count(*) FROM automation_job_items WHERE proxy_path IS NOT NULL"),
            (std::vector<std::string>{"0"}));
  // Clearing proxies changes the row but not its time of change.
  EXPECT_EQ(text_of(db_, "SELECT updated_at_utc FROM automation_job_items WHERE id='j-3'"), stamp);
}

TEST_F(AutomationJobStateTest, ActiveBackgroundJobs) {
  EXPECT_FALSE(ok(has_active_background_jobs(pool())));
  auto destination = [&](const std::string& id, const std::string& state) {
    add_destination_job(db_, id, {.state = state});
  };
  auto transfer = [&](const std::string& id, const std::string& state) {
    exec_ok(db_, fmt::format("INSERT INTO direct_transfer_jobs(id,profile_id,profile_title,state,created_at_utc,"
                             "updated_at_utc) VALUES('{}','p','P','{}','t','t')",
                             id, state));
  };
  // The starting rows must not count as active. Besides cancelled and failed jobs they include a
  // queued automation job, so waiting in the queue is not activity.
  destination("d0", "cancelled");
  transfer("t0", "failed");
  put_job("a0", "cancelled");
  put_job("a1", "queued");
  EXPECT_FALSE(ok(has_active_background_jobs(pool())));

  // Each case puts an active state into one table alone, so a table left out of the query would
  // make its own case fail.
  struct Case {
    std::string table, state;
  } cases[] = {{"destination_jobs", "waiting_for_user"},
               {"direct_transfer_jobs", "cancelling"},
               {"automation_jobs", "validating"}};
  for (const Case& c : cases) {
    if (c.table == "destination_jobs") destination("d1", c.state);
    if (c.table == "direct_transfer_jobs") transfer("t1", c.state);
    if (c.table == "automation_jobs") put_job("a2", c.state);
    EXPECT_TRUE(ok(has_active_background_jobs(pool()))) << c.table;
    // The row is removed before the next case, since otherwise it would keep the answer true by
    // itself. The ids differ between tables, so one list serves all three.
    exec_ok(db_, "DELETE FROM " + c.table + " WHERE id IN ('d1','t1','a2')");
  }
}

TEST_F(AutomationJobStateTest, ConditionalStateChangeKeepsAnEndedJobsState) {
  const std::vector<std::string_view> live{"starting", "running", "waiting_for_user"};
  struct Case {
    std::string state;
    bool changed;
  };
  for (const Case& c : std::vector<Case>{{"starting", true}, {"running", true}, {"waiting_for_user", true},
                                         {"validated", false}, {"awaiting_validation", false}, {"failed", false},
                                         {"cancelled", false}, {"ready", false}}) {
    SCOPED_TRACE(c.state);
    // The previous row has to go before the id "j" can be used again for the next state.
    exec_ok(db_, "DELETE FROM automation_jobs");
    put_job("j", c.state);
    const std::string stamp_before = text_of(db_, "SELECT updated_at_utc FROM automation_jobs");
    // A state outside the list is no error: the call succeeds and returns false.
    EXPECT_EQ(ok(set_automation_job_state_if(pool(), "j", live, "cancelling", std::nullopt)), c.changed);
    if (c.changed) {
      EXPECT_EQ(job_row("j"), "cancelling|<null>");
      EXPECT_TRUE(is_change_stamp(text_of(db_, "SELECT updated_at_utc FROM automation_jobs")));
    } else {
      EXPECT_EQ(job_row("j"), c.state + "|old");
      // A refused change must leave the time alone as well, or the job would look recently
      // changed.
      EXPECT_EQ(text_of(db_, "SELECT updated_at_utc FROM automation_jobs"), stamp_before);
    }
  }
  // An unknown job also gives false, so false alone does not tell whether the job exists.
  EXPECT_FALSE(ok(set_automation_job_state_if(pool(), "unknown", live, "cancelling", std::nullopt)));
}

// The end of a run kept from the catalog lands over every state a run leaves on its
// row (a Gemini run's queue and proxies, a preparation, a connector run, a user's
// cancel) and over none that a job rests in once its run is over.
TEST_F(AutomationJobStateTest, AKeptEndLandsOverARunInFlightAndNeverOverAJobAtRest) {
  struct Case {
    std::string state;
    bool lands;
  };
  for (const Case& c : std::vector<Case>{
           {"queued", true}, {"preparing", true}, {"starting", true}, {"running", true}, {"waiting_for_user", true},
           {"cancelling", true}, {"ready", false}, {"ready_with_errors", false}, {"insufficient_space", false},
           {"awaiting_validation", false}, {"validated", false}, {"validated_with_errors", false},
           {"validation_failed", false}, {"failed", false}, {"cancelled", false}}) {
    SCOPED_TRACE(c.state);
    exec_ok(db_, "DELETE FROM automation_jobs");
    put_job("j", c.state);
    // The list of states comes from the repository while the expected outcomes are spelled out in
    // the table above, so changing that list for one of these states fails its case.
    EXPECT_EQ(ok(set_automation_job_state_if(pool(), "j", automation_job_run_states(), "failed", std::string("E"))),
              c.lands);
    // The error follows the state: a landed end replaces "old" with "E", and a refused one leaves
    // both parts as seeded.
    EXPECT_EQ(job_row("j"), c.lands ? "failed|E" : c.state + "|old");
  }
}

}  // namespace
}  // namespace quillet::db
