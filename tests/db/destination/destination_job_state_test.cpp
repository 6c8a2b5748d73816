/*
 * Runs the repository functions that move a destination job and its items between states, and
 * checks both the value each call returns and the rows it leaves behind. A test seeds jobs through
 * the fixture, calls a function on the pool, then reads the tables back with plain SQL on db_ or
 * by loading the job again. Refused calls matter as much as accepted ones: they are checked
 * against a snapshot of both tables, or against the error text planted at insertion. Later steps
 * in a test often depend on the state that earlier calls left.
 */
#include "db/destination/destination_job_state.h"

#include <gtest/gtest.h>

#include "db/destination/destination_jobs.h"
#include "db/destination/destination_test_support.h"
#include "db/job_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class DestinationJobStateTest : public RepositoryFixture {
 protected:
  // Each pair in items is an asset id and that item's starting state; without items the job row
  // stands alone.
  void insert(const std::string& id, const std::string& state,
              const std::vector<std::pair<std::string, std::string>>& items = {}) {
    models::DestinationJob job = destination_job(id, items);
    job.state = state;
    // A planted error tells a refused change from an accepted one: a refused call leaves "old" in
    // place, while a state change given no error clears the column to NULL.
    job.error = "old";
    ok(insert_destination_job_row(pool(), job));
  }
  std::string job_row(const std::string& id) {
    // Joining NULL with || would make the whole result NULL and hide the state, so ifnull replaces
    // it first. A cancelled job without an error reads "cancelled|<null>".
    return text_of(db_, "SELECT state || '|' || ifnull(error,'<null>') FROM destination_jobs WHERE id='" + id + "'");
  }
  std::vector<std::string> item_states(const std::string& job) {
    // Ordering by rowid gives insertion order, so position 0 is the first item passed to insert.
    return rows_of(db_, "SELECT state FROM destination_job_items WHERE job_id='" + job + "' ORDER BY rowid");
  }
  // Takes every column of both tables, so a refused call that altered only a stamp or a path would
  // show up as well as one that altered a state.
  std::string snapshot() {
    std::string out;
    for (const std::string& r : rows_of(db_, "SELECT * FROM destination_jobs ORDER BY rowid")) out += r + "\n";
    for (const std::string& r : rows_of(db_, "SELECT * FROM destination_job_items ORDER BY rowid")) out += r + "\n";
    return out;
  }
};

TEST_F(DestinationJobStateTest, CancelTouchesOnlyAQueuedJobAndItsUnskippedItems) {
  insert("q", "queued", {{"a1", "skipped_uploaded"}, {"a2", "pending"}});
  ok(cancel_queued_destination_job(pool(), "q"));
  EXPECT_EQ(job_row("q"), "cancelled|<null>");
  EXPECT_EQ(item_states("q"), (std::vector<std::string>{"skipped_uploaded", "cancelled"}));

  insert("s", "starting", {{"a", "pending"}});
  insert("r", "running");
  const std::string before = snapshot();
  // By now "q" is cancelled, so it stands for a repeated cancel. All four ids get the same error,
  // whether the job has moved on or does not exist.
  for (const char* id : {"s", "r", "q", "unknown"})
    EXPECT_EQ(error_of(cancel_queued_destination_job(pool(), id)), "quillet:destinationJobNotQueued") << id;
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DestinationJobStateTest, ClaimTakesAJobOnlyWhileItIsQueued) {
  insert("q", "queued");
  insert("c", "queued");
  ok(cancel_queued_destination_job(pool(), "c"));
  // The cancel won: the start must not overwrite it.
  EXPECT_FALSE(ok(set_destination_job_state_if(pool(), "c", {"queued"}, "starting", std::nullopt)));
  EXPECT_EQ(job_row("c"), "cancelled|<null>");
  EXPECT_TRUE(ok(set_destination_job_state_if(pool(), "q", {"queued"}, "starting", std::nullopt)));
  EXPECT_EQ(job_row("q"), "starting|<null>");
  // The claim just before moved "q" to "starting", so the same call no longer finds "queued".
  // Losing a claim is an ordinary false, not an error, and so is an unknown id.
  EXPECT_FALSE(ok(set_destination_job_state_if(pool(), "q", {"queued"}, "starting", std::nullopt)));
  EXPECT_FALSE(ok(set_destination_job_state_if(pool(), "unknown", {"queued"}, "starting", std::nullopt)));
  // And the cancel of a claimed job is refused.
  EXPECT_EQ(error_of(cancel_queued_destination_job(pool(), "q")), "quillet:destinationJobNotQueued");
}

// A job started again from "failed", "blocked" or "interrupted" is claimed from the
// state its start saw, and from no other: a job that moved on meanwhile (cancelled,
// queued anew, already running) keeps its row, error included.
TEST_F(DestinationJobStateTest, ClaimFromTheStateTheStartChecked) {
  struct Case {
    std::string state;       // the row's state when the claim comes
    std::string from_state;  // the state the start checked
    bool claimed;
  };
  // The last row reverses an earlier one: a failed job cannot be claimed by a start that saw it
  // queued, just as a queued job cannot be claimed by one that saw it failed.
  const Case cases[] = {
      {"failed", "failed", true},          {"blocked", "blocked", true},
      {"interrupted", "interrupted", true}, {"cancelled", "failed", false},
      {"queued", "failed", false},         {"running", "interrupted", false},
      {"failed", "queued", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "j" + std::to_string(n++);
    insert(id, c.state);
    EXPECT_EQ(ok(set_destination_job_state_if(pool(), id, {c.from_state}, "starting", std::nullopt)), c.claimed) << id;
    // A row in "failed" claimed from "failed" becomes "starting|<null>", while a "cancelled" row
    // claimed from "failed" stays "cancelled|old".
    EXPECT_EQ(job_row(id), c.claimed ? "starting|<null>" : c.state + "|old") << id;
  }
  // A start that failed marks the job failed the same way, with its error.
  insert("e", "queued");
  EXPECT_TRUE(ok(set_destination_job_state_if(pool(), "e", {"queued"}, "failed", std::string("E"))));
  EXPECT_EQ(job_row("e"), "failed|E");
  // The first call already moved the row out of "queued", so the second error "F" cannot replace
  // "E".
  EXPECT_FALSE(ok(set_destination_job_state_if(pool(), "e", {"queued"}, "failed", std::string("F"))));
  EXPECT_EQ(job_row("e"), "failed|E");
}

TEST_F(DestinationJobStateTest, InterruptOnlyTheJobsInFlight) {
  insert("q", "queued");
  insert("r", "running");
  insert("p", "result_pending");
  insert("f", "failed");
  // The count covers "r" and "p": a pending result counts as in flight, like a running job. Their
  // old error text survives, unlike in the state changes that clear it.
  EXPECT_EQ(ok(interrupt_running_destination_jobs(pool())), 2u);
  EXPECT_EQ(rows_of(db_, "SELECT id, state, error FROM destination_jobs ORDER BY rowid"),
            (std::vector<std::string>{"q|queued|old", "r|interrupted|old", "p|interrupted|old", "f|failed|old"}));
  EXPECT_TRUE(is_change_stamp(text_of(db_, "SELECT updated_at_utc FROM destination_jobs WHERE id='r'")));
}

TEST_F(DestinationJobStateTest, StateSettersAndPaths) {
  insert("f", "failed");
  ok(mark_destination_job_running(pool(), "f"));
  EXPECT_EQ(job_row("f"), "running|<null>");
  ok(set_destination_job_state(pool(), "f", "failed", std::string("E")));
  EXPECT_EQ(job_row("f"), "failed|E");
  ok(set_destination_job_state(pool(), "f", "cancelling", std::nullopt));
  EXPECT_EQ(job_row("f"), "cancelling|<null>");
  // The unconditional setters report a missing job as an error, where the conditional one returns
  // false.
  EXPECT_EQ(error_of(mark_destination_job_running(pool(), "x")), "destination.job_not_found: x");
  EXPECT_EQ(error_of(set_destination_job_state(pool(), "x", "failed", std::nullopt)), "destination.job_not_found: x");

  ok(set_destination_job_paths(pool(), "f", "/run.json", "/result.json", "/diag"));
  // Setting paths on an unknown job succeeds without effect, so a caller cannot use this call to
  // learn whether the job exists.
  ok(set_destination_job_paths(pool(), "x", "/a", "/b", "/c"));
  auto job = ok(load_destination_job(pool(), "f"));
  EXPECT_EQ(job->run_path, "/run.json");
  EXPECT_EQ(job->result_path, "/result.json");
  EXPECT_EQ(job->diagnostics_dir, "/diag");
}

TEST_F(DestinationJobStateTest, UploadStates) {
  insert("j", "running", {{"a1", "pending"}, {"a2", "skipped_stock_policy"}});
  ok(set_destination_item_upload_state(pool(), "j", "a1", "uploading", std::string("up-1")));
  // Passing no upload id keeps the stored one, so "up-1" from the previous call is still there
  // below. This differs from a job's error, which an absent value clears.
  ok(set_destination_item_upload_state(pool(), "j", "a1", "uploaded", std::nullopt));
  auto item = ok(load_destination_job(pool(), "j"))->items[0];
  EXPECT_EQ(item.state, "uploaded");
  EXPECT_EQ(item.remote_upload_id, "up-1");
  // The row for a2 exists, but a skipped item is treated as not found, which keeps its skip reason
  // from being overwritten.
  EXPECT_EQ(error_of(set_destination_item_upload_state(pool(), "j", "a2", "uploading", std::nullopt)),
            "destination.job_item_not_found: j/a2");
  EXPECT_EQ(item_states("j")[1], "skipped_stock_policy");
}

// One warning goes, the last of its kind on the asset's item that is not skipped;
// nothing else of the item changes, and nothing at all where the item or the
// warning is not there.
TEST_F(DestinationJobStateTest, DroppingAWarningTakesTheLastOfItsKindAlone) {
  models::DestinationJob job = destination_job("j", {{"a", "skipped_uploaded"}, {"a", "uploaded"}, {"b", "uploaded"}});
  // Two items share asset "a", one skipped and one not. The fixed id lets the last query of this
  // test pick out the second.
  job.items[1].id = "j-a-2";
  ok(insert_destination_job_row(pool(), job));
  // There is no WHERE, so all three items start with identical warnings and a drop that hit the
  // wrong row would be visible.
  exec_ok(db_, "UPDATE destination_job_items SET warnings_json='[\"w\",\"slow\",\"w\",\"x\"]', "
               "errors_json='[\"e\"]', remote_asset_id='r'");
  const std::string kept = "[\"w\",\"slow\",\"w\",\"x\"]";
  // Of ["w","slow","w","x"] the entry at index 2 goes, leaving ["w","slow","x"]; the earlier "w"
  // keeps its place.
  EXPECT_TRUE(ok(drop_destination_item_warning(pool(), "j", "a", "w")));
  EXPECT_EQ(rows_of(db_, "SELECT warnings_json || ' ' || errors_json || ' ' || remote_asset_id || ' ' || state "
                         "FROM destination_job_items ORDER BY rowid"),
            (std::vector<std::string>{kept + R"( ["e"] r skipped_uploaded)", R"(["w","slow","x"] ["e"] r uploaded)",
                                      kept + R"( ["e"] r uploaded)"}));
  struct Case {
    const char* job;
    const char* asset;
    const char* warning;
  };
  // In turn: a warning the item lacks, an asset the job lacks, an unknown job, and a warning that
  // differs only in letter case, which shows that matching is case-sensitive.
  for (const Case& c : {Case{"j", "a", "y"}, Case{"j", "c", "w"}, Case{"k", "a", "w"}, Case{"j", "a", "W"}}) {
    SCOPED_TRACE(std::string(c.job) + " " + c.asset + " " + c.warning);
    const std::string before = snapshot();
    EXPECT_FALSE(ok(drop_destination_item_warning(pool(), c.job, c.asset, c.warning)));
    EXPECT_EQ(snapshot(), before);
  }
  // One "w" is left after the first drop. This call removes it, and the next finds none and
  // returns false.
  EXPECT_TRUE(ok(drop_destination_item_warning(pool(), "j", "a", "w")));
  EXPECT_FALSE(ok(drop_destination_item_warning(pool(), "j", "a", "w")));
  EXPECT_EQ(text_of(db_, "SELECT warnings_json FROM destination_job_items WHERE id='j-a-2'"),
            R"(["slow","x"])");
}

TEST_F(DestinationJobStateTest, JobResultsAreAllOrNothing) {
  insert("j", "running", {{"a1", "pending"}, {"a2", "pending"}});
  insert("k", "running", {{"b1", "pending"}});
  // Known values in both columns show which ones a save overwrites and which it leaves alone.
  exec_ok(db_, "UPDATE destination_job_items SET remote_upload_id='u', remote_page='old-page'");
  auto job = *ok(load_destination_job(pool(), "j"));
  job.items[0].state = "uploaded";
  job.items[0].remote_asset_id = "r1";
  job.items[0].errors = {"e"};
  // Saving results does not write the upload id, so the stored "u" must outlast this value.
  job.items[0].remote_upload_id = "ignored";
  job.items[1].state = "failed";
  // An absent page, by contrast, is written: it clears the stored "old-page".
  job.items[1].remote_page = std::nullopt;
  auto foreign = ok(load_destination_job(pool(), "k"))->items[0];
  foreign.state = "uploaded";

  const std::string before = snapshot();
  // The items belong to an existing job, yet the unknown job id stops the call before any of them
  // changes.
  EXPECT_EQ(error_of(save_destination_job_results(pool(), "nope", "uploaded", std::nullopt, job.items)),
            "destination.job_not_found: nope");
  EXPECT_EQ(snapshot(), before);

  std::vector<models::DestinationJobItem> items = job.items;
  items.push_back(foreign);  // an item of another job changes nothing
  ok(save_destination_job_results(pool(), "j", "partially_completed", std::string("one failed"), items));
  auto saved = *ok(load_destination_job(pool(), "j"));
  EXPECT_EQ(saved.state, "partially_completed");
  EXPECT_EQ(saved.error, "one failed");
  EXPECT_EQ(saved.items[0].remote_asset_id, "r1");
  EXPECT_EQ(saved.items[0].remote_upload_id, "u");
  EXPECT_EQ(saved.items[0].errors, (std::vector<std::string>{"e"}));
  EXPECT_EQ(saved.items[1].state, "failed");
  EXPECT_EQ(saved.items[1].remote_page, std::nullopt);
  EXPECT_EQ(item_states("k"), (std::vector<std::string>{"pending"}));
  // All items of one save share a single change stamp, hence one distinct value for two rows.
  EXPECT_EQ(rows_of(db_, "SELECT count(DISTINCT updated_at_utc) FROM destination_job_items WHERE job_id='j'"),
            (std::vector<std::string>{"1"}));
}

TEST_F(DestinationJobStateTest, SingleItemResultRestoresTheDurabilityLevel) {
  insert("j", "running", {{"a1", "pending"}});
  auto item = ok(load_destination_job(pool(), "j"))->items[0];
  item.state = "submitted";
  item.warnings = {"w"};
  // The one idle connection, which the next call borrows, at a level of its own.
  auto level_of_idle = [&] {
    // The connection goes back to the pool when the lambda returns, so each reading leaves it idle
    // for the next call.
    auto conn = ok(pool().borrow());
    return *conn->query_int64("PRAGMA synchronous");
  };
  {
    auto conn = ok(pool().borrow());
    ok(conn->exec("PRAGMA synchronous=OFF"));
  }
  // If nothing were idle, the save would open a new connection and the level set above would never
  // be put to the test.
  ASSERT_EQ(pool().idle_count(), 1u);
  ok(save_destination_item_result(pool(), item));
  EXPECT_EQ(ok(load_destination_job(pool(), "j"))->items[0], item);
  // SQLite reports OFF as 0. The save must hand the connection back at the level it found, and the
  // check after the missing item asks the same of the failing path.
  EXPECT_EQ(level_of_idle(), 0);

  item.id = "missing";
  EXPECT_EQ(error_of(save_destination_item_result(pool(), item)), "quillet:destinationJobNotFound");
  EXPECT_EQ(level_of_idle(), 0);
}

TEST_F(DestinationJobStateTest, ConditionalStateChangeKeepsAnEndedJobsState) {
  const std::vector<std::string_view> live{"starting", "running", "waiting_for_user"};
  struct Case {
    std::string state;
    bool changed;
  };
  for (const Case& c : std::vector<Case>{{"starting", true}, {"running", true}, {"waiting_for_user", true},
                                         {"completed", false}, {"failed", false}, {"cancelled", false},
                                         {"queued", false}}) {
    SCOPED_TRACE(c.state);
    // Every round reuses the id "j", so the previous rows must go first, the items before the job
    // they name.
    exec_ok(db_, "DELETE FROM destination_job_items");
    exec_ok(db_, "DELETE FROM destination_jobs");
    insert("j", c.state, {{"a1", "pending"}});
    const std::string before = snapshot();
    EXPECT_EQ(ok(set_destination_job_state_if(pool(), "j", live, "cancelling", std::nullopt)), c.changed);
    if (c.changed) {
      EXPECT_EQ(job_row("j"), "cancelling|<null>");
      EXPECT_EQ(item_states("j"), (std::vector<std::string>{"pending"}));
    } else {
      EXPECT_EQ(snapshot(), before);
    }
  }
  EXPECT_FALSE(ok(set_destination_job_state_if(pool(), "unknown", live, "cancelling", std::nullopt)));
  // Row "j" still exists here, left "queued" by the last round. An empty list of allowed states
  // matches no state, so it means "never", not "any".
  EXPECT_FALSE(ok(set_destination_job_state_if(pool(), "j", {}, "cancelling", std::nullopt)));
}

// The end of a run kept from the catalog lands over every state a run leaves on a
// job's row, and over none that a job rests in before or after its runs.
TEST_F(DestinationJobStateTest, AKeptEndLandsOverARunInFlightAndNeverOverAJobAtRest) {
  struct Case {
    std::string state;
    bool lands;
  };
  // "cancelling" and "result_pending" accept the failure too, so a run that was being cancelled or
  // was awaiting its result can still be closed.
  for (const Case& c : std::vector<Case>{
           {"starting", true}, {"running", true}, {"waiting_for_user", true}, {"cancelling", true},
           {"result_pending", true}, {"queued", false}, {"uploaded", false}, {"submitted", false}, {"ready_for_submit", false},
           {"ready_for_walkthrough", false}, {"partially_completed", false}, {"blocked", false}, {"failed", false},
           {"cancelled", false}, {"interrupted", false}}) {
    SCOPED_TRACE(c.state);
    exec_ok(db_, "DELETE FROM destination_jobs");
    insert("j", c.state);
    EXPECT_EQ(ok(set_destination_job_state_if(pool(), "j", destination_job_run_states(), "failed",
                                              std::string("E"))),
              c.lands);
    // A "running" row becomes "failed|E", while an "uploaded" one stays "uploaded|old", so a late
    // failure cannot replace a finished outcome.
    EXPECT_EQ(job_row("j"), c.lands ? "failed|E" : c.state + "|old");
  }
}

}  // namespace
}  // namespace quillet::db
