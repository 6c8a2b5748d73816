#include "runner/automation_runner/runner_service.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/automation_runner/node_runtime.h"
#include "runner/automation_runner/fixture_connector.h"
#include "runner/automation_runner/metadata_job_run.h"
#include "runner/automation_runner/run_mode_support.h"
#include "cloud/telemetry.h"
#include "cloud/telemetry_recorder.h"
#include "db/job_rows.h"
#include "db/repository/repository_test_support.h"
#include "delivery/delivery_runs/destination_run_owner.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "platform/test_support.h"
#include "services/event_recorder.h"
#include "services/services.h"
#include "shell/service_parts.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::runner::automation_runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::exec_ok;
using db::testing::ok;
using db::testing::text_of;

// Waits for a connector's `cancel` and then ends as cancelled (the bootstrap's own
// answer), after telling the host it is at work.
constexpr const char* kWaitsForCancel = R"JS(
export async function run({ signal, emit }) {
  emit({ type: 'working' });
  if (!signal.aborted) await new Promise((resolve) => signal.addEventListener('abort', resolve));
}
)JS";

// Never ends on its own: only a kill stops it.
constexpr const char* kIgnoresCancel = R"JS(
export async function run({ emit }) {
  emit({ type: 'working' });
  await new Promise(() => setInterval(() => {}, 1000));
}
)JS";

// Records every command line the runner writes to a process with no child.
class RecordingInput final : public ConnectorInput {
 public:
  void send(const json::Value& command) override {
    std::lock_guard g(mu_);
    lines_.push_back(json::write_compact(command));
  }
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

AutomationRunnerStatus running_status(RunMode mode, std::optional<std::string> job_id,
                                      std::string connector = "fixture") {
  AutomationRunnerStatus s;
  s.active = true;
  s.mode = std::string(run_mode_name(mode));
  s.job_id = std::move(job_id);
  s.connector_id = std::move(connector);
  s.connector_version = "1.0.0";
  s.state = "running";
  return s;
}

// The children of this test program whose command is `name`, ended or not: a
// child that is neither killed nor reaped stays listed.
std::vector<pid_t> own_children_named(const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && comm == name) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// An owner that notes each claim and leaves everything else to the owner it wraps.
class ClaimNoting final : public RunOwner {
 public:
  ClaimNoting(std::shared_ptr<RunOwner> inner, std::function<void()> noted)
      : inner_(std::move(inner)), noted_(std::move(noted)) {}
  Status claim() override {
    noted_();
    return inner_->claim();
  }
  Status mark_running() override { return inner_->mark_running(); }
  void record_message(const AutomationRunnerStatus& status, std::string_view type,
                      const json::Value& message) override {
    inner_->record_message(status, type, message);
  }
  void hear_message(const RunMessage& message) override { inner_->hear_message(message); }
  Result<std::string> commit_item(const json::Value& item) override { return inner_->commit_item(item); }
  void cancelling() override { inner_->cancelling(); }
  bool finish(AutomationRunnerStatus& final_status) override { return inner_->finish(final_status); }

 private:
  std::shared_ptr<RunOwner> inner_;
  std::function<void()> noted_;
};

class RunnerServiceTest : public db::testing::RepositoryFixture {
 protected:
  test::TempDir work_;
  test::ScopedEnv telemetry_on_{cloud::kTelemetryOptOutVariable, std::nullopt};
  test::TelemetryRecorder telemetry_;
  quillet::test::EventRecorder runner_events_;  // automation-runner-event objects, in order
  std::atomic<std::uint64_t> limit_ms_{60'000};
  std::mutex claims_mu_;
  std::vector<std::string> claims_;  // job ids whose delivery owner was asked to claim the job

  virtual std::chrono::milliseconds cancel_kill_delay() { return 1500ms; }

  ServiceOptions service_options() override {
    RunnerOptions options;
    options.watch.tick = 20ms;
    options.watch.kill_delay = 300ms;
    options.watch.stream_end_wait = 500ms;
    options.cancel_kill_delay = cancel_kill_delay();
    options.timeout_ms = [this](std::string_view, const std::vector<std::string>&) { return limit_ms_.load(); };
    return ServiceOptions{.parts = shell::program_parts(
                              {.telemetry_sender = telemetry_.sender(), .runner_options = options})};
  }

  void SetUp() override {
    RepositoryFixture::SetUp();
    runner_events_.listen(services().events(), {std::string(kRunnerEvent)});
  }

  void TearDown() override {
    runner().stop();
    RepositoryFixture::TearDown();
  }

  AutomationRunnerService& runner() { return services().part<AutomationRunnerService>(); }

  // A metadata job's run with the job's owner, as the runner's job start makes it.
  ConnectorRunRequest request(const std::string& source, RunMode mode = RunMode::login,
                              std::optional<std::string> job_id = std::nullopt) {
    ConnectorRunRequest r = test::fixture_run_request(work_.path(), source, mode);
    r.job_id = std::move(job_id);
    if (mode == RunMode::job && r.job_id) r.owner = metadata_job_owner(services(), *r.job_id);
    return r;
  }
  // A delivery job's run of the destination, owned as the delivery side owns it,
  // the job claimed only from `from` when given; every claim is noted.
  ConnectorRunRequest delivery_request(const std::string& source, const std::string& job_id,
                                       std::optional<std::string> destination, std::optional<std::string> from) {
    ConnectorRunRequest r = request(source, RunMode::destination_run, job_id);
    r.connector.destination_id = std::move(destination);
    r.owner = std::make_shared<ClaimNoting>(
        delivery::delivery_runs::destination_run_owner(services(), job_id, std::move(from), std::nullopt),
        [this, job_id] {
          std::lock_guard g(claims_mu_);
          claims_.push_back(job_id);
        });
    return r;
  }

  // The events so far, in order; each must be JSON.
  std::vector<json::Value> runner_events() { return runner_events_.values(); }
  // The payload types of the events so far, in order.
  std::vector<std::string> payload_types() {
    std::vector<std::string> out;
    for (const json::Value& e : runner_events()) out.push_back(e.find("payload")->find("type")->as_string());
    return out;
  }
  std::optional<json::Value> event_of(std::string_view type) {
    for (const json::Value& e : runner_events())
      if (e.find("payload")->find("type")->as_string() == type) return e;
    return std::nullopt;
  }
  bool saw(std::string_view type) { return event_of(type).has_value(); }

  bool idle() {
    auto s = runner_status_snapshot(runner());
    return s.ok() && !s->active;
  }

  void put_automation_job(const std::string& id, const std::string& state) {
    db::testing::add_automation_job(
        db_, id, {.state = state, .connector = "fixture", .error = "old", .created = "t0", .updated = "t0"});
  }
  void put_destination_job(const std::string& id, const std::string& state) {
    db::testing::add_destination_job(db_, id,
                                     {.state = state,
                                      .destination = "shutterstock",
                                      .account = "acc",
                                      .account_label = "Main",
                                      .connector = "fixture",
                                      .connector_version = "1.0.0",
                                      .error = "old",
                                      .created = "t0",
                                      .updated = "t0"});
  }
  std::string row(const std::string& table, const std::string& id) {
    return text_of(db_, fmt::format("SELECT state || '|' || ifnull(error,'<null>') FROM {} WHERE id='{}'", table, id));
  }

  // A process with no child, as the bookkeeping sees it.
  std::shared_ptr<RecordingInput> put_process(const std::string& key, AutomationRunnerStatus status,
                                              std::optional<std::string> destination_id = std::nullopt,
                                              std::optional<LaneAccount> lane = std::nullopt) {
    auto input = std::make_shared<RecordingInput>();
    auto guard = runner().cell().lock.lock();
    RunnerState& state = runner().cell().state;
    RunnerProcess p;
    p.key = key;
    p.input = input;
    p.status = std::move(status);
    p.mode = test::run_mode_named(p.status.mode.value_or(""));
    p.destination_id = std::move(destination_id);
    state.processes.push_back(std::move(p));
    if (lane) state.lane_accounts[key] = *lane;
    return input;
  }
};

TEST_F(RunnerServiceTest, AStartedConnectorIsListedAnnouncedAndHeard) {
  const ConnectorRunRequest r = request(kWaitsForCancel);
  const std::string key = new_process_key();
  auto started = start_connector_run(runner(), r, key);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(started->active);
  EXPECT_EQ(started->state, "running");
  EXPECT_EQ(started->mode, "login");
  EXPECT_EQ(started->connector_id, "fixture");
  EXPECT_EQ(started->connector_version, "1.0.0");
  EXPECT_EQ(runner_process_status(runner(), key), *started);
  EXPECT_EQ(runner_process_cancellable(runner(), key), true);
  EXPECT_EQ(ok(runner_status_snapshot(runner())), *started);
  EXPECT_EQ(own_children_named("node").size(), 1u);

  // Announced before anything the connector says is handled.
  ASSERT_TRUE(test::wait_until([&] { return saw("working"); }));
  const auto types = payload_types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "process_started");
  EXPECT_EQ(json::write_compact(*event_of("process_started")),
            R"({"jobId":null,"connectorId":"fixture","connectorVersion":"1.0.0","mode":"login",)"
            R"("payload":{"type":"process_started"}})");

  // One run at a time for everything but lanes and deliveries.
  auto second = start_connector_run_with_new_id(runner(), request(kWaitsForCancel, RunMode::job, "j-2"));
  EXPECT_EQ(second.ok() ? std::string("<started>") : std::string(second.error()), "quillet:automationAlreadyRunning");

  auto cancelled = cancel_runner_job(runner(), std::nullopt);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_EQ(cancelled->state, "cancelling");
  EXPECT_EQ(runner_process_cancellable(runner(), key), false);
  ASSERT_TRUE(test::wait_until([&] { return idle(); }));
  EXPECT_EQ(runner_process_status(runner(), key), std::nullopt);
  EXPECT_EQ(runner_process_cancellable(runner(), key), std::nullopt);
  EXPECT_TRUE(saw("cancelling"));
  // An ended run's key reaches nothing.
  kill_runner_process(runner(), key);
  send_to_runner_process(runner(), key, json::Value("ignored"));

  // A login is not a use of the connector: nothing was reported for it.
  const cloud::TelemetryEvent marker{"search_used", 424242, std::nullopt};
  static_cast<void>(cloud::enqueue_telemetry_event(services().part<cloud::TelemetryQueue>(), marker.event, 424242));
  EXPECT_TRUE(telemetry_.wait_until(marker).empty());
}

TEST_F(RunnerServiceTest, AJobRunMovesItsRowAndACancelSparesAnEndedOne) {
  put_automation_job("j-1", "starting");
  auto started = start_connector_run_with_new_id(runner(), request(kWaitsForCancel, RunMode::job, "j-1"));
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(row("automation_jobs", "j-1"), "running|<null>");
  auto sent = telemetry_.wait_for(2);
  EXPECT_EQ(sent, (std::vector<cloud::TelemetryEvent>{{"connector_used", 1, "fixture"},
                                                        {"automation_job_started", 1, std::nullopt}}));

  ok(cancel_runner_job(runner(), std::string("j-1")));
  EXPECT_EQ(row("automation_jobs", "j-1"), "cancelling|<null>");
  ASSERT_TRUE(test::wait_until([&] { return idle(); }));

  // The run has reached its end state before the cancel comes to its row.
  put_automation_job("j-2", "starting");
  ASSERT_TRUE(start_connector_run_with_new_id(runner(), request(kWaitsForCancel, RunMode::job, "j-2")).ok());
  exec_ok(db_, "UPDATE automation_jobs SET state='validated', error=NULL WHERE id='j-2'");
  ok(cancel_runner_job(runner(), std::string("j-2")));
  EXPECT_EQ(row("automation_jobs", "j-2"), "validated|<null>");
  ASSERT_TRUE(test::wait_until([&] { return idle(); }));

  // A cancel with nothing running.
  auto none = cancel_runner_job(runner(), std::string("j-2"));
  EXPECT_EQ(none.ok() ? std::string("<cancelled>") : std::string(none.error()), "quillet:automationNotRunning");
}

TEST_F(RunnerServiceTest, AStartThatFailsLeavesNothingRunning) {
  const fs::path old_node = work_ / "old-node";
  std::ofstream(old_node) << "#!/bin/sh\necho v19.9.0\n";
  fs::permissions(old_node, fs::perms::owner_all);
  // A row that refuses to say "running", as a full or locked disk would.
  for (const char* table : {"automation_jobs", "destination_jobs"})
    exec_ok(db_, fmt::format("CREATE TRIGGER refuse_{0} BEFORE UPDATE OF state ON {0} WHEN NEW.state='running' "
                             "AND OLD.id LIKE 'refuse%' BEGIN SELECT RAISE(ABORT, 'running refused'); END",
                             table));
  put_automation_job("refuse-job", "starting");
  put_destination_job("refuse-dest", "queued");
  put_destination_job("cancelled-dest", "cancelled");

  struct Case {
    std::string name;
    ConnectorRunRequest request;
    std::optional<std::string> node;
    std::string error;
    std::string table, job, row;  // the job row afterwards
    bool late = false;              // failed after the child was spawned
  };
  auto destination = [&](std::string job_id, std::optional<std::string> from) {
    return delivery_request(kWaitsForCancel, job_id, "shutterstock", std::move(from));
  };
  ConnectorRunRequest lane_without_account = request(kWaitsForCancel, RunMode::browser_session, "run-1");
  lane_without_account.connector.id = "gemini-web";
  ConnectorRunRequest transfer_without_document = destination("refuse-dest", std::string("queued"));
  transfer_without_document.connector.capabilities = {"host-transfer-v1"};

  const ToolSearchContext usual_tools = services().tools();
  for (Case& c : std::vector<Case>{
           {"node too old", request(kWaitsForCancel, RunMode::job, "refuse-job"), old_node.string(),
            "quillet:automationNodeTooOld|v19.9.0", "automation_jobs", "refuse-job", "starting|old"},
           {"lane without account", lane_without_account, std::nullopt, "quillet:geminiAccountRequired", "", "", ""},
           {"host transfer without run document", transfer_without_document, std::nullopt,
            "quillet:automationJobNotRunnable", "destination_jobs", "refuse-dest", "queued|old"},
           {"claim missed", destination("cancelled-dest", std::string("queued")), std::nullopt,
            "quillet:destinationJobNotRunnable|job state changed", "destination_jobs", "cancelled-dest",
            "cancelled|old"},
           {"job row refused", request(kWaitsForCancel, RunMode::job, "refuse-job"), std::nullopt, "running refused",
            "automation_jobs", "refuse-job", "starting|old", true},
           {"delivery row refused", destination("refuse-dest", std::string("queued")), std::nullopt,
            "running refused", "destination_jobs", "refuse-dest", "starting|<null>", true},
       }) {
    SCOPED_TRACE(c.name);
    // The Node the context's search finds, as if the program had started with it.
    ProgramEnvironment environment = services().environment();
    environment.variables.erase(std::string(kNodePathVar));
    if (c.node) environment.variables.emplace(std::string(kNodePathVar), *c.node);
    services().tools() = process_tool_search_context(environment);
    AutomationRunnerStatus before = running_status(RunMode::job, "j-0");
    before.active = false;
    before.state = "validated";
    {
      auto guard = runner().cell().lock.lock();
      runner().cell().state.last_status = before;
    }
    auto started = start_connector_run_with_new_id(runner(), c.request);
    ASSERT_FALSE(started.ok());
    EXPECT_NE(std::string(started.error()).find(c.error), std::string::npos) << started.error();
    // Nothing listed, nothing announced, no child left behind (killed and reaped);
    // a start that got as far as its child leaves the runner idle.
    EXPECT_EQ(ok(runner_status_snapshot(runner())), c.late ? idle_runner_status() : before);
    EXPECT_TRUE(payload_types().empty());
    EXPECT_TRUE(own_children_named("node").empty());
    if (!c.table.empty()) {
      EXPECT_EQ(row(c.table, c.job), c.row);
    }
  }
  services().tools() = usual_tools;
  // The owner claims its job under the lock, only once the run is admitted.
  std::lock_guard g(claims_mu_);
  EXPECT_EQ(claims_, (std::vector<std::string>{"cancelled-dest", "refuse-dest"}));
}

TEST_F(RunnerServiceTest, DeliveryRunsOfTwoDestinationsRunSideBySide) {
  put_destination_job("d-1", "queued");
  put_destination_job("d-2", "queued");
  auto delivery = [&](std::string job_id, std::string destination) {
    return delivery_request(kWaitsForCancel, job_id, destination, std::string("queued"));
  };
  ASSERT_TRUE(start_connector_run_with_new_id(runner(), delivery("d-1", "shutterstock")).ok());
  ASSERT_TRUE(start_connector_run_with_new_id(runner(), delivery("d-2", "adobe")).ok());
  EXPECT_EQ(row("destination_jobs", "d-1"), "running|<null>");
  EXPECT_EQ(row("destination_jobs", "d-2"), "running|<null>");
  auto snapshot = ok(runner_status_snapshot(runner()));
  EXPECT_EQ(snapshot.job_id, "d-1");
  ASSERT_EQ(snapshot.destination_runs.size(), 2u);
  EXPECT_EQ(snapshot.destination_runs[1].job_id, "d-2");

  // A third of a destination already running waits.
  put_destination_job("d-3", "queued");
  auto third = start_connector_run_with_new_id(runner(), delivery("d-3", "adobe"));
  EXPECT_EQ(third.ok() ? std::string("<started>") : std::string(third.error()), "quillet:automationAlreadyRunning");
  EXPECT_EQ(row("destination_jobs", "d-3"), "queued|old");

  // A cancel without a job id takes the first run only.
  ok(cancel_runner_job(runner(), std::nullopt));
  EXPECT_EQ(row("destination_jobs", "d-1"), "cancelling|<null>");
  EXPECT_EQ(row("destination_jobs", "d-2"), "running|<null>");
  ASSERT_TRUE(test::wait_until([&] {
    auto s = runner_status_snapshot(runner());
    return s.ok() && s->destination_runs.size() == 1;
  }));
  EXPECT_EQ(runner_status_snapshot(runner())->job_id, "d-2");
  ok(cancel_runner_job(runner(), std::string("d-2")));
  ASSERT_TRUE(test::wait_until([&] { return idle(); }));
}

// A command that empties a browser profile reserves the runner: no start of any
// kind gets through until the reservation ends, and none is handed out while busy.
TEST_F(RunnerServiceTest, AReservationKeepsEveryStartOut) {
  auto error_text = [](const auto& r) { return r.ok() ? std::string("<ok>") : std::string(r.error()); };
  std::optional<RunnerReservation> reserved = ok(reserve_idle_runner(runner()));
  ASSERT_TRUE(reserved.has_value());
  EXPECT_FALSE(ok(reserve_idle_runner(runner())).has_value());

  ConnectorRunRequest delivery = delivery_request(kWaitsForCancel, "d-1", "adobe", std::string("queued"));
  put_destination_job("d-1", "queued");
  EXPECT_EQ(error_text(start_connector_run_with_new_id(runner(), request(kWaitsForCancel, RunMode::login))),
            "quillet:automationAlreadyRunning");
  EXPECT_EQ(error_text(start_connector_run_with_new_id(runner(), delivery)), "quillet:automationAlreadyRunning");
  EXPECT_EQ(row("destination_jobs", "d-1"), "queued|old");

  reserved.reset();
  ASSERT_TRUE(start_connector_run_with_new_id(runner(), request(kWaitsForCancel, RunMode::login)).ok());
  EXPECT_FALSE(ok(reserve_idle_runner(runner())).has_value());
  ok(cancel_runner_job(runner(), std::nullopt));
  ASSERT_TRUE(test::wait_until([&] { return idle(); }));
  EXPECT_TRUE(ok(reserve_idle_runner(runner())).has_value());
}

TEST_F(RunnerServiceTest, AConnectorIgnoringCancelIsKilledAfterTheDelay) {
  ASSERT_TRUE(start_connector_run_with_new_id(runner(), request(kIgnoresCancel)).ok());
  ASSERT_TRUE(test::wait_until([&] { return saw("working"); }));
  const auto cancelled_at = std::chrono::steady_clock::now();
  ok(cancel_runner_job(runner(), std::nullopt));
  ASSERT_TRUE(test::wait_until([&] { return saw("process_exit"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - cancelled_at, cancel_kill_delay());
  const json::Value exit = *event_of("process_exit");
  EXPECT_EQ(json::write_compact(*exit.find("payload")->find("code")), std::to_string(128 + SIGKILL))
      << json::write_compact(exit);
  EXPECT_TRUE(idle());
}

TEST_F(RunnerServiceTest, TheTimeLimitMarksTheRunAndTellsTheFrontEnd) {
  limit_ms_ = 0;
  const std::string key = new_process_key();
  ASSERT_TRUE(start_connector_run(runner(), request(kIgnoresCancel), key).ok());
  std::stop_token cancel_flag;
  {
    auto guard = runner().cell().lock.lock();
    cancel_flag = runner().cell().state.processes.at(0).cancel.get_token();
  }
  ASSERT_TRUE(test::wait_until([&] { return saw("automation_timeout"); }));
  EXPECT_TRUE(cancel_flag.stop_requested());
  EXPECT_EQ(json::write_compact(*event_of("automation_timeout")),
            R"({"jobId":null,"connectorId":"fixture","connectorVersion":"1.0.0","mode":"login",)"
            R"("payload":{"type":"automation_timeout"}})");
  ASSERT_TRUE(test::wait_until([&] { return idle(); }));
}

class RunnerStopTest : public RunnerServiceTest {
 protected:
  std::chrono::milliseconds cancel_kill_delay() override { return 60s; }
};

TEST_F(RunnerStopTest, StopEndsEveryRunWithoutWaitingForKillTimersAndStartsNothingNew) {
  ASSERT_TRUE(start_connector_run_with_new_id(runner(), request(kIgnoresCancel)).ok());
  ASSERT_TRUE(test::wait_until([&] { return saw("working"); }));
  ok(cancel_runner_job(runner(), std::nullopt));  // its kill timer would wait a minute
  const auto began = std::chrono::steady_clock::now();
  runner().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  // Each run's finish has returned before stop did.
  EXPECT_TRUE(saw("process_exit"));
  EXPECT_TRUE(idle());

  // Refused with the exit's cancel error, which a delivery queue counts as busy: a
  // queued delivery the last finish tries to start stays queued.
  auto again = start_connector_run_with_new_id(runner(), request(kWaitsForCancel));
  EXPECT_EQ(again.ok() ? std::string("<started>") : std::string(again.error()),
            "quillet:automationPreparationCancelled");
  std::atomic<bool> ran{false};
  runner().spawn([&](std::stop_token) { ran = true; });
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(own_children_named("node").empty());
}

TEST_F(RunnerServiceTest, SnapshotAndLanesReportEveryRun) {
  EXPECT_EQ(ok(runner_status_snapshot(runner())), idle_runner_status());
  EXPECT_TRUE(ok(list_runner_lanes(runner())).empty());

  put_process("k-dest-1", running_status(RunMode::destination_run, "d-1"), "shutterstock");
  put_process("k-lane-1", running_status(RunMode::browser_session, "run-1", "gemini-web"), std::nullopt,
              LaneAccount{"acc-1", "First"});
  put_process("k-dest-2", running_status(RunMode::destination_run, std::nullopt), "adobe");
  put_process("k-lane-2", running_status(RunMode::browser_session, "run-2", "other"));

  AutomationRunnerStatus expected = running_status(RunMode::destination_run, "d-1");
  expected.destination_runs = {{"d-1", "running", std::nullopt}, {"", "running", std::nullopt}};
  EXPECT_EQ(ok(runner_status_snapshot(runner())), expected);
  EXPECT_EQ(json::to_json(ok(list_runner_lanes(runner()))),
            R"([{"id":"k-lane-1","accountId":"acc-1","accountLabel":"First","jobId":"run-1","state":"running","message":null},)"
            R"({"id":"k-lane-2","accountId":null,"accountLabel":null,"jobId":"run-2","state":"running","message":null}])");

  // Usable: an active browser session whose lane account (if any) may still serve.
  EXPECT_FALSE(browser_session_usable(runner(), "k-lane-1"));  // no such Gemini account
  EXPECT_TRUE(browser_session_usable(runner(), "k-lane-2"));
  EXPECT_FALSE(browser_session_usable(runner(), "k-dest-1"));
  EXPECT_FALSE(browser_session_usable(runner(), "unknown"));

  // Forgetting a running session marks it abandoned; an ended one drops its status.
  {
    auto guard = runner().cell().lock.lock();
    runner().cell().state.finished_statuses["k-old"] = running_status(RunMode::browser_session, "run-0");
    runner().cell().state.abandoned_sessions.insert("k-old");
  }
  forget_browser_session(runner(), "k-lane-2");
  forget_browser_session(runner(), "k-old");
  {
    auto guard = runner().cell().lock.lock();
    EXPECT_EQ(runner().cell().state.abandoned_sessions, (std::set<std::string>{"k-lane-2"}));
    EXPECT_TRUE(runner().cell().state.finished_statuses.empty());
  }

  // The last process's end shows through once none runs.
  {
    auto guard = runner().cell().lock.lock();
    for (const char* key : {"k-dest-1", "k-lane-1", "k-dest-2", "k-lane-2"})
      remove_runner_entry(runner().cell().state, key);
    runner().cell().state.last_status = running_status(RunMode::job, "j-9");
    runner().cell().state.last_status.active = false;
    runner().cell().state.last_status.state = "validated";
  }
  AutomationRunnerStatus last = running_status(RunMode::job, "j-9");
  last.active = false;
  last.state = "validated";
  EXPECT_EQ(ok(runner_status_snapshot(runner())), last);
}

TEST_F(RunnerServiceTest, CancelChoosesItsTargetsAndWritesEachItsLine) {
  std::vector<std::shared_ptr<RecordingInput>> lanes;
  for (int i = 1; i <= 3; ++i)
    lanes.push_back(put_process(fmt::format("k-{}", i), running_status(RunMode::browser_session, "run-1", "gemini-web"),
                                std::nullopt, LaneAccount{fmt::format("acc-{}", i), "Lane"}));
  const std::string line = R"({"type":"cancel","jobId":"run-1"})";

  auto first = ok(cancel_runner_job(runner(), std::nullopt));
  EXPECT_EQ(first.state, "cancelling");
  EXPECT_EQ(lanes[0]->lines(), (std::vector<std::string>{line}));
  EXPECT_TRUE(lanes[1]->lines().empty());
  EXPECT_EQ(runner_process_cancellable(runner(), "k-1"), false);
  EXPECT_EQ(runner_process_cancellable(runner(), "k-2"), true);

  // With the run's id every lane gets its own line, the first one again.
  ok(cancel_runner_job(runner(), std::string("run-1")));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lanes[i]->lines().back(), line) << i;
  EXPECT_EQ(lanes[0]->lines().size(), 2u);
  EXPECT_EQ(payload_types(), (std::vector<std::string>{"cancelling", "cancelling"}));

  auto other = cancel_runner_job(runner(), std::string("run-2"));
  EXPECT_EQ(other.ok() ? std::string("<cancelled>") : std::string(other.error()), "quillet:automationNotRunning");

  // A line to one process reaches that one only; an unknown key goes nowhere.
  send_to_runner_process(runner(), "k-2", json::parse_json_value(R"({"type":"answer"})").value());
  send_to_runner_process(runner(), "unknown", json::Value("lost"));
  EXPECT_EQ(lanes[1]->lines().back(), R"({"type":"answer"})");
  EXPECT_EQ(lanes[2]->lines().size(), 1u);
  {
    auto guard = runner().cell().lock.lock();
    runner().cell().state.processes.clear();
  }
}

TEST_F(RunnerServiceTest, ABrokenLockRefusesEveryOperation) {
  put_process("k-1", running_status(RunMode::job, "j-1"));
  try {
    auto guard = runner().cell().lock.lock();
    throw std::runtime_error("half-done");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(runner().cell().lock.broken());

  auto error_text = [](const auto& r) { return r.ok() ? std::string("<ok>") : std::string(r.error()); };
  EXPECT_EQ(error_text(runner_status_snapshot(runner())), "quillet:automationRunnerStart");
  EXPECT_EQ(error_text(list_runner_lanes(runner())), "quillet:automationRunnerStart");
  EXPECT_EQ(error_text(cancel_runner_job(runner(), std::nullopt)), "quillet:automationNotRunning");
  EXPECT_EQ(error_text(start_connector_run_with_new_id(runner(), request(kWaitsForCancel))),
            "quillet:automationAlreadyRunning");
  EXPECT_EQ(runner_process_cancellable(runner(), "k-1"), std::nullopt);
  EXPECT_EQ(runner_process_status(runner(), "k-1"), std::nullopt);
  EXPECT_FALSE(browser_session_usable(runner(), "k-1"));
  kill_runner_process(runner(), "k-1");
  send_to_runner_process(runner(), "k-1", json::Value("x"));
  forget_browser_session(runner(), "k-1");
  EXPECT_TRUE(own_children_named("node").empty());
}

// The admission rule over a hand-made state: which start may join which runs.
TEST(RunnerAdmission, OnlyLanesOfOneRunAndDeliveriesOfOtherDestinationsShareTheRunner) {
  auto process = [](std::string key, AutomationRunnerStatus status, std::optional<std::string> destination) {
    RunnerProcess p;
    p.key = std::move(key);
    p.status = std::move(status);
    p.mode = test::run_mode_named(p.status.mode.value_or(""));
    p.destination_id = std::move(destination);
    return p;
  };
  auto lane_request = [](std::string job, std::string account) {
    ConnectorRunRequest r;
    r.mode = RunMode::browser_session;
    r.connector.id = "gemini-web";
    r.job_id = std::move(job);
    r.lane_account = LaneAccount{std::move(account), "Lane"};
    return r;
  };
  auto delivery_request = [](std::optional<std::string> destination) {
    ConnectorRunRequest r;
    r.mode = RunMode::destination_run;
    r.connector.id = "agency";
    r.connector.destination_id = std::move(destination);
    return r;
  };
  ConnectorRunRequest job;
  job.mode = RunMode::job;
  job.connector.id = "fixture";

  RunnerState idle = new_runner_state();
  RunnerState finishing = new_runner_state();
  finishing.finishing_destinations = {"shutterstock"};
  RunnerState job_running = new_runner_state();
  job_running.processes.push_back(process("j", running_status(RunMode::job, "j-1"), std::nullopt));
  RunnerState delivering = new_runner_state();
  delivering.processes.push_back(process("d", running_status(RunMode::destination_run, "d-1"), "shutterstock"));
  RunnerState delivering_anonymous = new_runner_state();
  delivering_anonymous.processes.push_back(process("d", running_status(RunMode::destination_run, "d-1"), std::nullopt));
  RunnerState one_lane = new_runner_state();
  one_lane.processes.push_back(
      process("l1", running_status(RunMode::browser_session, "run-1", "gemini-web"), std::nullopt));
  one_lane.lane_accounts["l1"] = LaneAccount{"acc-1", "One"};
  RunnerState two_lanes = one_lane;
  two_lanes.processes.push_back(
      process("l2", running_status(RunMode::browser_session, "run-1", "gemini-web"), std::nullopt));
  two_lanes.lane_accounts["l2"] = LaneAccount{"acc-2", "Two"};
  RunnerState other_lane = new_runner_state();
  other_lane.processes.push_back(
      process("l1", running_status(RunMode::browser_session, "run-1", "other"), std::nullopt));

  struct Case {
    std::string name;
    const RunnerState& state;
    ConnectorRunRequest request;
    std::uint64_t usable;
    bool admitted;
  };
  for (const Case& c : std::vector<Case>{
           {"idle runner", idle, job, 1, true},
           {"a result still being applied", finishing, job, 1, false},
           {"delivery of the finishing destination", finishing, delivery_request("shutterstock"), 1, false},
           {"delivery of another destination while one finishes", finishing, delivery_request("adobe"), 1, true},
           {"job beside a job", job_running, job, 1, false},
           {"delivery beside a job", job_running, delivery_request("adobe"), 1, false},
           {"delivery beside another destination", delivering, delivery_request("adobe"), 1, true},
           {"delivery beside the same destination", delivering, delivery_request("shutterstock"), 1, false},
           {"delivery without a destination beside one", delivering, delivery_request(std::nullopt), 1, false},
           {"delivery beside one without a destination", delivering_anonymous, delivery_request("shutterstock"), 1,
            true},
           {"job beside a delivery", delivering, job, 1, false},
           {"second lane with two usable accounts", one_lane, lane_request("run-1", "acc-2"), 2, true},
           {"second lane with one usable account", one_lane, lane_request("run-1", "acc-2"), 1, false},
           {"second lane on a busy account", one_lane, lane_request("run-1", "acc-1"), 2, false},
           {"lane of another run", one_lane, lane_request("run-2", "acc-2"), 2, false},
           {"third lane with two usable accounts", two_lanes, lane_request("run-1", "acc-3"), 2, false},
           {"third lane with three usable accounts", two_lanes, lane_request("run-1", "acc-3"), 3, true},
           {"lane beside another connector's session", other_lane, lane_request("run-1", "acc-2"), 2, false},
           {"job beside a lane", one_lane, job, 2, false},
       }) {
    EXPECT_EQ(runner_admits(c.state, c.request, c.usable), c.admitted) << c.name;
  }
  ConnectorRunRequest no_account = lane_request("run-1", "acc-2");
  no_account.lane_account.reset();
  EXPECT_FALSE(runner_admits(one_lane, no_account, 2));
}

}  // namespace
}  // namespace quillet::runner::automation_runner
