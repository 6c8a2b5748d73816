// Delivery jobs started on a runner of their own: the checks before a start, the
// claim that gives way to a cancel, a failed start, and the passes over the queue.
// The delivery side's last checks are stand-ins that pass (or change the job, as a
// concurrent cancel would); everything else is the real start.

#include "delivery/delivery_runs/destination_runs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runner/automation_runner/run_modes_fixture.h"
#include "db/destination/destination_job_state.h"
#include "db/destination/destination_queue.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "services/run_keeper.h"
#include "support/result_text.h"

namespace quillet::delivery::delivery_runs {
namespace {

namespace fs = std::filesystem;
using namespace quillet::db::testing;
using quillet::test::write_text;
using runner::automation_runner::RunnerProcess;
using runner::automation_runner::testing::kAccount;
using Strings = std::vector<std::string>;

class DestinationRunsTest : public runner::automation_runner::testing::RunModesFixture {
 protected:
  DestinationRunChecks checks() {
    DestinationRunChecks c;
    c.transfer_profile = [this](Services&, const models::DestinationJob& job) -> Result<std::optional<std::string>> {
      if (transfer_profile_check_) return transfer_profile_check_(job);
      return std::optional<std::string>();
    };
    c.runnable = [this](Services&, const models::DestinationJob& job) -> Status {
      if (on_runnable_check_) on_runnable_check_(job);
      return {};
    };
    return c;
  }
  // Both the program's own environment and the context's view of it name a Node
  // that is not there, until the test ends.
  void name_a_missing_node() {
    const std::string missing_node = (dir_ / "no-node").string();
    services().tools().get_env = [missing_node](const std::string& name) -> std::optional<std::string> {
      if (name == "QUILLET_NODE_PATH") return missing_node;
      return std::nullopt;
    };
    ::setenv("QUILLET_NODE_PATH", missing_node.c_str(), 1);
    node_named_ = true;
  }
  void TearDown() override {
    if (node_named_) ::unsetenv("QUILLET_NODE_PATH");
    RunModesFixture::TearDown();
  }
  std::function<Result<std::optional<std::string>>(const models::DestinationJob&)> transfer_profile_check_;
  // Runs inside the delivery side's last check, after the job's state was read.
  std::function<void(const models::DestinationJob&)> on_runnable_check_;
  bool node_named_ = false;
};

TEST_F(DestinationRunsTest, DestinationRunRefusalsLeaveTheJobAsItWas) {
  install_destination("stock-a", "shutterstock");
  install_destination("stock-b", "adobestock");
  install({"stock-prep", "1.0.0", "destination", "shutterstock", {}, {"prepare"}});
  add_destination_job("uploaded", "shutterstock", "stock-a", "uploaded");
  add_destination_job("no-run", "shutterstock", "stock-a");
  fs::remove(dir_ / "jobs" / "no-run" / "run.json");
  add_destination_job("no-run-path", "shutterstock", "stock-a");
  exec_ok(db_, "UPDATE destination_jobs SET run_path=NULL WHERE id='no-run-path'");
  add_destination_job("no-diag", "shutterstock", "stock-a", "failed");
  exec_ok(db_, "UPDATE destination_jobs SET diagnostics_dir=NULL WHERE id='no-diag'");
  add_destination_job("wrong-kind", "shutterstock", "stock-b", "blocked");
  add_destination_job("no-upload", "shutterstock", "stock-prep", "interrupted");
  add_destination_job("not-installed", "shutterstock", "stock-z");
  add_destination_job("refused", "fotolia", "stock-a");
  // The built-in host-transfer connector of a profile that does not exist.
  add_destination_job("no-transfer-profile", "shutterstock", "host-transfer--p");
  transfer_profile_check_ = [](const models::DestinationJob& job) -> Result<std::optional<std::string>> {
    if (job.destination_id == "fotolia") return Error{coded_error_code_only(err::destinationTransferNotConfigured)};
    return std::optional<std::string>();
  };

  struct Case {
    std::string job;
    std::string error;
  };
  const Case cases[] = {
      {"uploaded", "quillet:destinationJobNotRunnable"},
      {"no-run", "quillet:destinationJobNotRunnable|run.json missing"},
      {"no-run-path", "quillet:destinationJobNotRunnable"},
      {"no-diag", "quillet:destinationJobNotRunnable"},
      {"wrong-kind", "quillet:destinationConnectorWrongKind"},
      {"no-upload", "quillet:destinationOperationUnsupported"},
      {"refused", "quillet:destinationTransferNotConfigured"},
      {"no-transfer-profile", "quillet:automationHostTransferInvalid"},
      {"unknown", "quillet:destinationJobNotFound"},
  };
  const Strings before = rows_of(db_, "SELECT * FROM destination_jobs ORDER BY rowid");
  for (const Case& c : cases)
    EXPECT_EQ(test::error_of(prepare_destination_run(runner(), c.job, checks())), c.error) << c.job;
  auto not_installed = prepare_destination_run(runner(), "not-installed", checks());
  EXPECT_FALSE(not_installed.ok());
  EXPECT_EQ(rows_of(db_, "SELECT * FROM destination_jobs ORDER BY rowid"), before);
  EXPECT_TRUE(running_jobs().empty());
}

TEST_F(DestinationRunsTest, DestinationRunOfABusyRunnerLeavesTheJobQueued) {
  install_destination("stock-a", "shutterstock");
  add_destination_job("j", "shutterstock", "stock-a");
  struct Case {
    std::string name;
    std::string mode;
    std::optional<std::string> destination;
  };
  const Case cases[] = {
      {"a metadata job", "job", std::nullopt},
      {"a browser session", "browser_session", std::nullopt},
      {"a run of the same destination", "destination_run", "shutterstock"},
  };
  for (const Case& c : cases) {
    put_process(c.mode, c.destination);
    EXPECT_EQ(test::error_of(prepare_destination_run(runner(), "j", checks())), "quillet:automationAlreadyRunning")
        << c.name;
    EXPECT_EQ(destination_row("j"), "queued|<null>") << c.name;
    end_runner();
  }
  // The destination's last result is still being applied.
  {
    auto guard = runner().cell().lock.lock();
    runner().cell().state.finishing_destinations.insert("shutterstock");
  }
  EXPECT_EQ(test::error_of(prepare_destination_run(runner(), "j", checks())), "quillet:automationAlreadyRunning");
  EXPECT_EQ(destination_row("j"), "queued|<null>");
}

// A runner that stops with the program answers the exit's cancel error; a queue
// pass takes it for a busy runner: its deliveries stay queued for the next session.
TEST_F(DestinationRunsTest, AStoppingRunnerLeavesTheQueuedJobsQueued) {
  install_destination("stock-a", "shutterstock");
  add_destination_job("j", "shutterstock", "stock-a");
  add_destination_job("q", "shutterstock", "stock-a");
  runner().request_stop();
  EXPECT_EQ(test::error_of(prepare_destination_run(runner(), "j", checks())),
            "quillet:automationPreparationCancelled");
  EXPECT_EQ(destination_row("j"), "queued|<null>");
  ASSERT_TRUE(start_next_destination_job(runner(), checks()).ok());
  EXPECT_EQ(destination_row("j"), "queued|<null>");
  EXPECT_EQ(destination_row("q"), "queued|<null>");
  EXPECT_TRUE(events().empty());
}

// Starts real connector processes: needs the runner's start.
TEST_F(DestinationRunsTest, ACancelBetweenTheCheckAndTheClaimKeepsTheCancel) {
  install_destination("stock-a", "shutterstock");
  add_destination_job("j", "shutterstock", "stock-a", "failed");
  on_runnable_check_ = [this](const models::DestinationJob& job) {
    ASSERT_TRUE(db::set_destination_job_state(pool(), job.id, "cancelled", std::nullopt).ok());
  };
  EXPECT_EQ(test::error_of(prepare_destination_run(runner(), "j", checks())),
            "quillet:destinationJobNotRunnable|job state changed");
  EXPECT_EQ(destination_row("j"), "cancelled|<null>");
  EXPECT_TRUE(running_jobs().empty());

  // Without the cancel the job is claimed from the state it was checked in.
  on_runnable_check_ = nullptr;
  exec_ok(db_, "UPDATE destination_jobs SET state='interrupted' WHERE id='j'");
  auto started = prepare_destination_run(runner(), "j", checks());
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->mode, "destination_run");
  EXPECT_EQ(started->job_id, "j");
  EXPECT_EQ(running_jobs(), Strings{"j"});
  {
    auto guard = runner().cell().lock.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(runner().cell().state.processes[0].destination_id, "shutterstock");
    EXPECT_EQ(runner().cell().state.processes[0].account_id, std::string(kAccount));
  }
  const std::string row = destination_row("j");
  EXPECT_TRUE(row == "starting|<null>" || row == "running|<null>") << row;
}

// The start itself fails (no Node): a job started directly is marked failed with the
// start's error, one cancelled meanwhile is not. Goes through the runner's start.
TEST_F(DestinationRunsTest, AFailedStartMarksTheJobFailed) {
  install_destination("stock-a", "shutterstock");
  add_destination_job("j", "shutterstock", "stock-a", "blocked");
  name_a_missing_node();
  auto started = prepare_destination_run(runner(), "j", checks());
  ASSERT_FALSE(started.ok());
  const std::string error(started.error());
  EXPECT_TRUE(error.starts_with("quillet:automationNodeMissing")) << error;
  EXPECT_EQ(destination_row("j"), "failed|" + error);
  EXPECT_TRUE(running_jobs().empty());
  EXPECT_TRUE(events().empty());

  // From the queue: the same, told to the front end.
  add_destination_job("q", "shutterstock", "stock-a");
  ASSERT_TRUE(start_next_destination_job(runner(), checks()).ok());
  EXPECT_EQ(destination_row("q"), "failed|" + error);
  const std::vector<json::Value> told = events();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].find("payload")->find("type")->as_string(), "destination_queue_job_failed");
  EXPECT_EQ(told[0].find("payload")->find("jobId")->as_string(), "q");
  EXPECT_EQ(told[0].find("payload")->find("message")->as_string(), error);
}

// The same failure after the claim while the catalog refuses it: the end is kept,
// told at once as a run's end is, and lands (and is told) once the catalog takes
// it; the job does not stay showing a start that never ran.
TEST_F(DestinationRunsTest, AFailedStartTheCatalogRefusesIsToldAndLandsLater) {
  install_destination("stock-a", "shutterstock");
  add_destination_job("j", "shutterstock", "stock-a", "blocked");
  name_a_missing_node();
  exec_ok(db_, "CREATE TRIGGER refuse_failed BEFORE UPDATE OF state ON destination_jobs WHEN NEW.state = 'failed' "
               "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  auto started = prepare_destination_run(runner(), "j", checks());
  ASSERT_FALSE(started.ok());
  const std::string error(started.error());
  EXPECT_NE(destination_row("j").substr(0, 7), "failed|");
  std::vector<json::Value> told = events();
  ASSERT_EQ(told.size(), 1u);
  const json::Value& kept = *told[0].find("payload");
  EXPECT_EQ(kept.find("type")->as_string(), "destination_job_end_not_saved");
  EXPECT_EQ(kept.find("state")->as_string(), "failed");
  EXPECT_EQ(kept.find("error")->as_string(), error);
  EXPECT_EQ(kept.find("message")->as_string(), "database or disk is full");

  exec_ok(db_, "DROP TRIGGER refuse_failed");
  services().run_keeper().settle();
  EXPECT_EQ(destination_row("j"), "failed|" + error);
  told = events();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(json::write_compact(*told[1].find("payload")),
            R"({"type":"destination_job_end_saved","jobId":"j","state":"failed"})");
}

// ----- The queue pass

// Starts real connector processes: needs the runner's start.
TEST_F(DestinationRunsTest, QueuePassStartsOneJobPerDestinationInQueueOrder) {
  install_destination("stock-a", "shutterstock");
  install_destination("stock-b", "adobestock");
  add_destination_job("a1", "shutterstock", "stock-a");
  add_destination_job("a2", "shutterstock", "stock-a");
  add_destination_job("b1", "adobestock", "stock-b");
  auto snapshot = start_next_destination_job(runner(), checks());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(running_jobs(), (Strings{"a1", "b1"}));
  EXPECT_EQ(destination_row("a2"), "queued|<null>");
  ASSERT_EQ(snapshot->destination_runs.size(), 2u);
  EXPECT_EQ(snapshot->destination_runs[1].job_id, "b1");
  for (const json::Value& e : events())
    EXPECT_NE(e.find("payload")->find("type")->as_string(), "destination_queue_job_failed");
}

// Starts a real connector process: needs the runner's start.
TEST_F(DestinationRunsTest, ARunAgainInTheOldFolderStartsWithoutTheLastResult) {
  install_destination("stock-a", "shutterstock");
  add_destination_job("again", "shutterstock", "stock-a", "failed");
  const fs::path result = dir_ / "jobs" / "again" / "result.json";
  write_text(result, R"({"state":"completed"})");
  auto snapshot = prepare_destination_run(runner(), "again", checks());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_FALSE(fs::exists(result));
  EXPECT_TRUE(fs::exists(dir_ / "jobs" / "again" / "run.json"));
}

TEST_F(DestinationRunsTest, QueuePassStartsNothingWhileBlocked) {
  install_destination("stock-a", "shutterstock");
  add_destination_job("a1", "shutterstock", "stock-a");

  // Another kind of run is active: its snapshot comes back.
  put_process("browser_session");
  auto snapshot = start_next_destination_job(runner(), checks());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(snapshot->mode, "browser_session");
  EXPECT_TRUE(snapshot->active);
  EXPECT_EQ(running_jobs(), Strings{"-"});
  end_runner();

  ASSERT_TRUE(db::set_destination_queue_paused(pool(), true).ok());
  snapshot = start_next_destination_job(runner(), checks());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_FALSE(snapshot->active);
  EXPECT_EQ(snapshot->state, "idle");
  EXPECT_TRUE(running_jobs().empty());
  EXPECT_EQ(destination_row("a1"), "queued|<null>");
  EXPECT_TRUE(events().empty());
}

// Starts real connector processes: needs the runner's start.
TEST_F(DestinationRunsTest, QueuePassFailsABrokenJobAndGoesOn) {
  install_destination("stock-a", "shutterstock");
  install_destination("stock-b", "adobestock");
  add_destination_job("gone", "shutterstock", "stock-a");
  fs::remove(dir_ / "jobs" / "gone" / "run.json");
  add_destination_job("taken", "shutterstock", "stock-a");
  add_destination_job("withdrawn", "shutterstock", "stock-a");
  add_destination_job("b1", "adobestock", "stock-b");
  // "taken" is cancelled by someone else while the pass checks it and would start
  // but for the claim; "withdrawn" is cancelled while the pass checks it and then
  // refused by a check: neither is a failure of the queue.
  on_runnable_check_ = [this](const models::DestinationJob& job) {
    if (job.id == "taken") {
      ASSERT_TRUE(db::cancel_queued_destination_job(pool(), job.id).ok());
    }
  };
  transfer_profile_check_ = [this](const models::DestinationJob& job) -> Result<std::optional<std::string>> {
    if (job.id != "withdrawn") return std::optional<std::string>();
    EXPECT_TRUE(db::cancel_queued_destination_job(pool(), job.id).ok());
    return Error{coded_error_code_only(err::destinationTransferNotConfigured)};
  };

  auto snapshot = start_next_destination_job(runner(), checks());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(running_jobs(), Strings{"b1"});
  EXPECT_EQ(destination_row("gone"), "failed|quillet:destinationJobNotRunnable|run.json missing");
  EXPECT_EQ(destination_row("taken"), "cancelled|<null>");
  EXPECT_EQ(destination_row("withdrawn"), "cancelled|<null>");

  Strings failed;
  for (const json::Value& e : events()) {
    const json::Value& payload = *e.find("payload");
    if (payload.find("type")->as_string() != "destination_queue_job_failed") continue;
    failed.push_back(payload.find("jobId")->as_string() + ": " + payload.find("message")->as_string());
  }
  EXPECT_EQ(failed, Strings{"gone: quillet:destinationJobNotRunnable|run.json missing"});
}

}  // namespace
}  // namespace quillet::delivery::delivery_runs
