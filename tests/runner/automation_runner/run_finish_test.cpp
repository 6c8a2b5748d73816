#include "runner/automation_runner/run_finish.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner/automation_runner/metadata_job_run.h"
#include "runner/automation_runner/run_mode_support.h"
#include "runner/automation_runner/runner_service.h"
#include "cloud/telemetry.h"
#include "cloud/telemetry_recorder.h"
#include "db/job_rows.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "services/event_recorder.h"
#include "shell/service_parts.h"

namespace quillet::runner::automation_runner {
namespace {

using namespace quillet::db::testing;

constexpr std::string_view kFinishJob = "0b6f3c1e-6d1f-4c3a-9e59-3b0c8a2d4f10";

ConnectorExit exited(int code) { return ConnectorExit{code, {}, false}; }
ConnectorExit wait_failed(std::string text) { return ConnectorExit{std::nullopt, std::move(text), false}; }

class RunFinishTest : public RepositoryFixture {
 protected:
  test::TelemetryRecorder telemetry_;
  ServiceOptions service_options() override {
    return ServiceOptions{.parts = shell::program_parts({.telemetry_sender = telemetry_.sender()})};
  }
  void SetUp() override {
    RepositoryFixture::SetUp();
    runner_events_.listen(services().events(), {std::string(kRunnerEvent)});
  }
  void TearDown() override {
    runner_.reset();
    RepositoryFixture::TearDown();
  }

  AutomationRunnerService& runner() {
    if (!runner_) runner_ = std::make_unique<AutomationRunnerService>(services(), RunnerOptions{}, RunOwners{}, queue_);
    return *runner_;
  }
  // A running process with no child, as the start leaves it: a metadata job's
  // with the job's owner.
  RunnerProcess& add_process(const std::string& key, const std::string& mode,
                             std::optional<std::string> job_id = std::nullopt) {
    RunnerProcess p;
    p.key = key;
    p.status.active = true;
    test::set_run_mode(p, test::run_mode_named(mode));
    if (p.mode == RunMode::job && job_id) p.owner = metadata_job_owner(services(), *job_id);
    p.status.job_id = std::move(job_id);
    p.status.connector_id = "fixture";
    p.status.connector_version = "1.0.0";
    p.status.state = "running";
    auto guard = runner().cell().lock.lock();
    runner().cell().state.processes.push_back(std::move(p));
    return runner().cell().state.processes.back();
  }
  RunnerState state() {
    auto guard = runner().cell().lock.lock();
    return runner().cell().state;
  }
  std::vector<std::string> events() { return runner_events_.payloads(); }
  // The telemetry events queued since the last call, in order.
  std::vector<cloud::TelemetryEvent> telemetry() {
    const cloud::TelemetryEvent marker{"automation_job_started", 900 + markers_, std::nullopt};
    EXPECT_TRUE(cloud::enqueue_telemetry_event(services().part<cloud::TelemetryQueue>(), marker.event, marker.count)
                    .value_or(false));
    std::vector<cloud::TelemetryEvent> sent = telemetry_.wait_until(marker);
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(std::min(seen_telemetry_, sent.size())));
    seen_telemetry_ += sent.size() + 1;
    ++markers_;
    return sent;
  }

  void put_automation_job(const std::string& id, const std::string& state) {
    add_automation_job(db_, id, {.state = state, .connector = "fixture", .created = "t0", .updated = "t0"});
    if (int_of(db_, "SELECT count(*) FROM assets WHERE id='a1'") == 0) add_asset("a1");
    add_automation_job_item(db_, id, "item-1", numbered_item(1));
  }
  std::string automation_job_row(std::string_view id) {
    return text_of(db_, fmt::format("SELECT state || '|' || ifnull(error,'<null>') FROM automation_jobs WHERE id='{}'",
                                    id));
  }
  // Notes each time it is told of a run's end.
  struct NotedQueue final : RunnerQueue {
    void run_ended() override { ++ends; }
    std::atomic<int> ends{0};
  };
  std::shared_ptr<NotedQueue> queue_ = std::make_shared<NotedQueue>();
  std::unique_ptr<AutomationRunnerService> runner_;
  std::uint64_t markers_ = 0;
  std::size_t seen_telemetry_ = 0;
  quillet::test::EventRecorder runner_events_;
};

// The payload of the one runner event a finish emits.
std::string payload_of(const std::string& event) {
  auto parsed = json::parse_json_value(event);
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok() || !parsed->find("payload")) return {};
  return json::write_compact(*parsed->find("payload"));
}

TEST_F(RunFinishTest, EndStateFollowsFlagsModeAndExit) {
  struct Case {
    std::string name;
    std::string mode;
    std::string state_before;
    std::optional<std::string> message_before;
    bool cancel_requested;
    bool process_timed_out;
    ConnectorExit exit;
    std::string state;
    std::optional<std::string> message;
    std::string payload;
  };
  const std::vector<Case> cases = {
      // The connector acknowledged the time-out's cancel line and exited cleanly:
      // still a time-out.
      {"timed out, exit 0", "keyword_candidates", "cancelling", std::nullopt, false, false,
       ConnectorExit{0, {}, true}, "failed", "quillet:automationTimedOut",
       R"({"type":"process_exit","cancelled":true,"success":true,"code":0,"message":null})"},
      {"timed out by the watchdog's flag", "login", "running", "working", false, true, exited(137), "failed",
       "quillet:automationTimedOut",
       R"({"type":"process_exit","cancelled":false,"success":false,"code":137,"message":null})"},
      {"user cancel, exit 0", "login", "running", std::nullopt, true, false, exited(0), "cancelled", std::nullopt,
       R"({"type":"process_exit","cancelled":true,"success":true,"code":0,"message":null})"},
      {"only acknowledged", "browser_batch", "cancelling", "stopping", false, false, exited(1), "cancelled",
       std::nullopt, R"({"type":"process_exit","cancelled":true,"success":false,"code":1,"message":null})"},
      {"login ok", "login", "running", "signed in", false, false, exited(0), "login_ready", std::nullopt,
       R"({"type":"process_exit","cancelled":false,"success":true,"code":0,"message":null})"},
      {"keyword run ok", "keyword_candidates", "running", std::nullopt, false, false, exited(0), "completed",
       std::nullopt, R"({"type":"process_exit","cancelled":false,"success":true,"code":0,"message":null})"},
      {"browser session ok", "browser_session", "running", std::nullopt, false, false, exited(0), "completed",
       std::nullopt, R"({"type":"process_exit","cancelled":false,"success":true,"code":0,"message":null})"},
      {"job without a job ok", "job", "running", std::nullopt, false, false, exited(0), "awaiting_validation",
       std::nullopt, R"({"type":"process_exit","cancelled":false,"success":true,"code":0,"message":null})"},
      {"login error", "login", "failed", "Wrong password", false, false, exited(1), "failed", "Wrong password",
       R"({"type":"process_exit","cancelled":false,"success":false,"code":1,"message":null})"},
      {"silent exit 1", "keyword_candidates", "running", std::nullopt, false, false, exited(1), "failed",
       "connector process failed",
       R"({"type":"process_exit","cancelled":false,"success":false,"code":1,"message":null})"},
      {"wait failed", "browser_session", "running", std::nullopt, false, false, wait_failed("waitpid: No child processes"),
       "failed", "waitpid: No child processes",
       R"({"type":"process_exit","cancelled":false,"success":false,"code":null,"message":"waitpid: No child processes"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "key-" + c.name;
    std::stop_token flag;
    {
      RunnerProcess& p = add_process(key, c.mode);
      p.status.state = c.state_before;
      p.status.message = c.message_before;
      p.cancel_requested = c.cancel_requested;
      p.timed_out = c.process_timed_out;
      flag = p.cancel.get_token();
    }
    const std::size_t seen = events().size();
    finish_runner_process(runner(), key, c.exit);

    RunnerState after = state();
    EXPECT_TRUE(after.processes.empty());
    EXPECT_FALSE(after.last_status.active);
    EXPECT_EQ(after.last_status.state, c.state);
    EXPECT_EQ(after.last_status.message, c.message);
    EXPECT_EQ(after.last_status.mode, c.mode);
    EXPECT_EQ(after.last_status.connector_id, std::optional<std::string>("fixture"));
    // Host transfers of the run stop waiting.
    EXPECT_TRUE(flag.stop_requested());
    ASSERT_EQ(events().size(), seen + 1);
    EXPECT_EQ(payload_of(events().back()), c.payload);
  }
  // Login runs and cancelled runs report no connector failure.
  EXPECT_EQ(telemetry(), (std::vector<cloud::TelemetryEvent>{{"connector_failed", 1, "fixture"},
                                                             {"connector_failed", 1, "fixture"}}));
}

TEST_F(RunFinishTest, UnknownKeyChangesNothing) {
  add_process("running", "login");
  finish_runner_process(runner(), "other", exited(0));
  EXPECT_EQ(state().processes.size(), 1u);
  EXPECT_EQ(state().last_status.state, "idle");
  EXPECT_TRUE(events().empty());
}

TEST_F(RunFinishTest, WaitedSessionsKeepTheirFinalStatus) {
  add_process("kept", "browser_batch");
  add_process("abandoned", "browser_session");
  add_process("lane", "browser_session");
  {
    auto guard = runner().cell().lock.lock();
    RunnerState& s = runner().cell().state;
    s.abandoned_sessions = {"abandoned"};
    s.lane_accounts["lane"] = LaneAccount{"acc-1", "First"};
    s.lane_accounts["abandoned"] = LaneAccount{"acc-2", "Second"};
    // An older entry under a reused key is replaced, not kept.
    s.finished_statuses["abandoned"] = idle_runner_status();
  }
  finish_runner_process(runner(), "kept", exited(0));
  finish_runner_process(runner(), "abandoned", exited(1));
  RunnerState s = state();
  ASSERT_EQ(s.finished_statuses.size(), 1u);
  EXPECT_EQ(s.finished_statuses.at("kept").state, "completed");
  EXPECT_FALSE(s.finished_statuses.at("kept").active);
  EXPECT_TRUE(s.abandoned_sessions.empty());
  EXPECT_EQ(s.lane_accounts.size(), 1u);
  // A process still runs: what the runner shows once idle is not touched yet.
  EXPECT_EQ(s.last_status.state, "idle");

  finish_runner_process(runner(), "lane", exited(0));
  s = state();
  EXPECT_TRUE(s.lane_accounts.empty());
  EXPECT_EQ(s.finished_statuses.size(), 2u);
  EXPECT_EQ(s.last_status.state, "completed");
}

TEST_F(RunFinishTest, MetadataJobIsWrittenThenValidated) {
  const std::string ok_job(kFinishJob);
  put_automation_job(ok_job, "running");
  test::write_text(services().profile().automation_inputs_dir() / ok_job / "result.ndjson",
                   R"({"type":"gemini_response","response":"{\"rows\":[[\"QL-AI-1\",\"Sunset\",\"Sky\",[\"sun\"]]]}"})"
                   "\n");
  add_process("job", "job", ok_job);
  finish_runner_process(runner(), "job", exited(0));
  EXPECT_EQ(automation_job_row(ok_job), "validated|<null>");
  EXPECT_EQ(state().last_status.state, "validated");
  EXPECT_EQ(state().last_status.message, std::nullopt);
  EXPECT_EQ(payload_of(events().back()),
            R"({"type":"process_exit","cancelled":false,"success":true,"code":0,"message":null})");
  EXPECT_EQ(telemetry(), (std::vector<cloud::TelemetryEvent>{{"metadata_generated", 1, std::nullopt}}));
}

TEST_F(RunFinishTest, MetadataJobEndStatesAndValidationErrors) {
  struct Case {
    std::string name;
    std::string job_id;
    ConnectorExit exit;
    bool cancel_requested;
    std::optional<std::string> message_before;
    std::string row;
    std::string status;
    bool connector_failed;
  };
  const std::vector<Case> cases = {
      {"failed run", "11111111-1111-4111-8111-111111111111", exited(2), false, "Page did not load",
       "failed|Page did not load", "failed", true},
      {"cancelled run exiting 0", "22222222-2222-4222-8222-222222222222", exited(0), true, std::nullopt,
       "cancelled|<null>", "cancelled", false},
      // No result stream: validation itself succeeds and fails the job.
      {"no result", "33333333-3333-4333-8333-333333333333", exited(0), false, std::nullopt,
       "validation_failed|quillet:automationResultRead", "validation_failed", true},
      // Validation refuses the job outright: its error becomes the job's.
      {"validation refused", "not-a-uuid", exited(0), false, std::nullopt,
       "validation_failed|quillet:automationResultInvalid", "validation_failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(db_, "DELETE FROM automation_job_items");
    put_automation_job(c.job_id, "running");
    {
      RunnerProcess& p = add_process(c.name, "job", c.job_id);
      p.cancel_requested = c.cancel_requested;
      p.status.message = c.message_before;
    }
    finish_runner_process(runner(), c.name, c.exit);
    const std::string row = automation_job_row(c.job_id);
    EXPECT_EQ(row.substr(0, c.row.size()), c.row);
    EXPECT_EQ(state().last_status.state, c.status);
    std::vector<cloud::TelemetryEvent> sent = telemetry();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), cloud::TelemetryEvent{"connector_failed", 1, "fixture"}),
              c.connector_failed ? 1 : 0);
  }
}

// What an owner is handed at the end, and what it settles: the run's own end state
// (the row already set by the owner), the outcome it brings the status to, and
// whether an item failed. Until the owner is done no run of the destination may
// start; then the queue hears of the end.
TEST_F(RunFinishTest, TheOwnerSettlesTheEndWhileItsDestinationStillFinishes) {
  struct Settling final : RunOwner {
    bool finish(AutomationRunnerStatus& final_status) override {
      seen.push_back(final_status.state + "|" + final_status.message.value_or("<null>"));
      auto guard = runner->cell().lock.lock();
      finishing = runner->cell().state.finishing_destinations.contains("shutterstock");
      if (outcome) {
        final_status.state = outcome->first;
        final_status.message = outcome->second;
      }
      return item_failed;
    }
    AutomationRunnerService* runner = nullptr;
    std::vector<std::string> seen;
    bool finishing = false;
    std::optional<std::pair<std::string, std::optional<std::string>>> outcome;
    bool item_failed = false;
  };
  struct Case {
    std::string name;
    ConnectorExit exit;
    bool cancel_requested;
    std::optional<std::string> message_before;
    std::optional<std::pair<std::string, std::optional<std::string>>> outcome;
    bool item_failed;
    std::string handed;
    std::string state;
    bool connector_failed;
  };
  using Outcome = std::pair<std::string, std::optional<std::string>>;
  const std::vector<Case> cases = {
      {"clean run", exited(0), false, std::nullopt, Outcome{"uploaded", std::nullopt}, false,
       "result_pending|<null>", "uploaded", false},
      {"clean run failed by its result", exited(0), false, std::nullopt,
       Outcome{"failed", "quillet:destinationResultInvalid|no result.json"}, false, "result_pending|<null>",
       "failed", true},
      {"failed run", exited(1), false, "Login expired", std::nullopt, false, "failed|Login expired", "failed", true},
      {"partial with a failed item", exited(0), false, std::nullopt, Outcome{"partially_completed", "1 of 2"}, true,
       "result_pending|<null>", "partially_completed", true},
      {"partial without a failed item", exited(0), false, std::nullopt,
       Outcome{"partially_completed", std::nullopt}, false, "result_pending|<null>", "partially_completed", false},
      {"cancelled with a failed item", exited(0), true, std::nullopt, Outcome{"partially_completed", std::nullopt},
       true, "cancelled|<null>", "partially_completed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = std::make_shared<Settling>();
    owner->runner = &runner();
    owner->outcome = c.outcome;
    owner->item_failed = c.item_failed;
    const int ends_before = queue_->ends;
    {
      RunnerProcess& p = add_process(c.name, "destination_run", "dest-1");
      p.owner = owner;
      p.destination_id = "shutterstock";
      p.cancel_requested = c.cancel_requested;
      p.status.message = c.message_before;
    }
    finish_runner_process(runner(), c.name, c.exit);
    EXPECT_EQ(owner->seen, std::vector<std::string>{c.handed});
    EXPECT_TRUE(owner->finishing);
    RunnerState s = state();
    EXPECT_TRUE(s.finishing_destinations.empty());
    EXPECT_EQ(s.last_status.state, c.state);
    EXPECT_EQ(s.last_status.message, c.outcome ? c.outcome->second : c.message_before);
    EXPECT_EQ(queue_->ends, ends_before + 1);
    std::vector<cloud::TelemetryEvent> sent = telemetry();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), cloud::TelemetryEvent{"connector_failed", 1, "fixture"}),
              c.connector_failed ? 1 : 0);
  }
}

// A run the program's exit cut off has no end of its own: its owner is not asked
// to settle it (its rows stay for the next start), no connector failure is counted
// and nothing queued is started; the front end still hears the process end. Every
// run listed when the exit comes is one, killed or cancelled.
TEST_F(RunFinishTest, ARunTheExitCutOffLeavesItsRowsToTheNextStart) {
  struct Untouched final : RunOwner {
    bool finish(AutomationRunnerStatus&) override {
      ++finished;
      return false;
    }
    int finished = 0;
  };
  const std::string job(kFinishJob);
  put_automation_job(job, "running");
  auto owner = std::make_shared<Untouched>();
  add_process("killed", "job", job).owner = owner;
  {
    RunnerProcess& p = add_process("cancelled", "job", job);
    p.owner = owner;
    p.cancel_requested = true;
  }
  services().request_exit();
  finish_runner_process(runner(), "killed", exited(128 + 9));
  finish_runner_process(runner(), "cancelled", exited(0));
  EXPECT_EQ(owner->finished, 0);
  EXPECT_EQ(automation_job_row(job), "running|<null>");
  EXPECT_EQ(queue_->ends, 0);
  EXPECT_TRUE(state().processes.empty());
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(payload_of(events()[0]),
            R"({"type":"process_exit","cancelled":false,"success":false,"code":137,"message":null})");
  EXPECT_EQ(payload_of(events()[1]),
            R"({"type":"process_exit","cancelled":true,"success":true,"code":0,"message":null})");
  EXPECT_EQ(telemetry(), std::vector<cloud::TelemetryEvent>{});
}

}  // namespace
}  // namespace quillet::runner::automation_runner
