#include "runner/automation_runner/runner_service.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "runner/automation_runner/run_finish.h"
#include "runner/automation_runner/run_modes.h"
#include "runner/automation_runner/runner_protocol.h"
#include "runner/gemini_accounts/account_rules.h"
#include "cloud/telemetry.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/runtime.h"
#include "lib/uuid.h"
#include "services/services.h"
#include "transfer/host_transfer/upload_slots.h"

namespace quillet::runner::automation_runner {

namespace {


bool connector_has_capability(const models::ResolvedConnector& connector, std::string_view name) {
  const auto& caps = connector.capabilities;
  return std::find(caps.begin(), caps.end(), name) != caps.end();
}

RunnerProcess* process_with_key(RunnerState& state, const std::string& key) {
  for (RunnerProcess& p : state.processes)
    if (p.key == key) return &p;
  return nullptr;
}

bool lane_account_free(const RunnerState& state, const std::string& account_id) {
  for (const RunnerProcess& p : state.processes) {
    auto lane = state.lane_accounts.find(p.key);
    if (lane != state.lane_accounts.end() && lane->second.account_id == account_id) return false;
  }
  return true;
}

json::Value runner_payload(std::string_view type) {
  json::Object o;
  o.insert("type", json::Value(type));
  return json::Value(std::move(o));
}

Error already_running_error() { return fail_code_only(err::automationAlreadyRunning); }

// The run's connector and job counted for the maker's usage figures; a login is
// not a use of the connector.
void report_start_telemetry(Services& services, const ConnectorRunRequest& request) {
  if (!run_mode_row(request.mode).counts_as_use) return;
  auto& queue = services.part<cloud::TelemetryQueue>();
  static_cast<void>(cloud::enqueue_telemetry_event(queue, "connector_used", 1, request.connector.id));
  if (request.mode == RunMode::job)
    static_cast<void>(cloud::enqueue_telemetry_event(queue, "automation_job_started", 1));
}

// What the child's readers and watchdog report, routed to the run under `key`.
// Only the runner and the key are held: the child keeps its callbacks, so a handle
// to the child here would keep it alive for ever.
ConnectorCallbacks connector_callbacks_for(AutomationRunnerService& runner, const std::string& key) {
  ConnectorCallbacks callbacks;
  callbacks.on_message = [&runner, key](json::Value message) { run_connector_protocol(runner, key, std::move(message)); };
  callbacks.on_timeout = [&runner, key] {
    std::optional<AutomationRunnerStatus> status;
    if (auto guard = runner.cell().lock.lock()) {
      if (RunnerProcess* p = process_with_key(runner.cell().state, key)) {
        p->timed_out = true;
        p->cancel.request_stop();
        status = p->status;
      }
    }
    if (status) emit_runner_event(runner.services(), *status, runner_payload("automation_timeout"));
  };
  callbacks.on_finish = [&runner, key](ConnectorExit exit) { finish_runner_process(runner, key, exit); };
  return callbacks;
}

// Sleeps the cancel delay unless the runner stops first, then kills what still runs.
void start_kill_timer(AutomationRunnerService& runner, const std::string& key) {
  const auto delay = runner.options().cancel_kill_delay;
  runner.spawn([&runner, key, delay](std::stop_token stop) {
    if (cancellable_sleep(stop, delay)) kill_runner_process(runner, key);
  });
}

}  // namespace

AutomationRunnerService::AutomationRunnerService(Services& services, RunnerOptions options,
                                                 RunOwners unowned_run_owners, std::shared_ptr<RunnerQueue> queue)
    : services_(services),
      options_(std::move(options)),
      unowned_run_owners_(std::move(unowned_run_owners)),
      queue_(std::move(queue)) {
  // The connectors go as soon as the program is leaving, side by side with the
  // rest of its wind-down, not once everything stopped before the runner has.
  on_exit_.emplace(services_.exit_token(), std::function<void()>([this] { request_stop(); }));
}

AutomationRunnerService::~AutomationRunnerService() { stop(); }

void AutomationRunnerService::spawn(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(threads_lock_);
  if (stop_.stop_requested()) return;
  for (auto ended : ended_) threads_.erase(ended);  // joins: each has returned or is about to
  ended_.clear();
  auto slot = threads_.emplace(threads_.end());
  try {
    // The new thread reports its end under threads_lock_, which this assignment holds.
    *slot = std::jthread([this, slot, body = std::move(body)](std::stop_token stop) {
      body(stop);
      std::lock_guard done(threads_lock_);
      if (!stop_.stop_requested()) ended_.push_back(slot);
    });
  } catch (const std::system_error&) {
    threads_.erase(slot);
  }
}

void AutomationRunnerService::keep_until_finished(std::shared_ptr<RunningConnector> child) {
  std::lock_guard lock(threads_lock_);
  std::erase_if(children_, [](const auto& c) { return c->finished(); });
  children_.push_back(std::move(child));
}

void AutomationRunnerService::request_stop() {
  {
    std::lock_guard lock(threads_lock_);
    stop_.request_stop();
  }
  // A start holds the state lock from its check of stopping() to its registration,
  // its owner's claim of the job in between, so every child started at all is
  // listed by the time this lock is had, and a start that comes after has claimed
  // nothing.
  if (auto guard = cell_.lock.lock()) {
    for (RunnerProcess& p : cell_.state.processes) {
      p.cancel.request_stop();
      p.ended_by_exit = true;
    }
  }
  std::vector<std::shared_ptr<RunningConnector>> children;
  {
    std::lock_guard lock(threads_lock_);
    children = children_;
  }
  for (const auto& child : children) child->kill();
}

void AutomationRunnerService::stop() {
  request_stop();
  std::vector<std::shared_ptr<RunningConnector>> children;
  {
    std::lock_guard lock(threads_lock_);
    children.swap(children_);
  }
  // A finish already under way for a run that ended by itself completes here.
  for (const auto& child : children) child->wait_finished();
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(threads_lock_);
    threads.swap(threads_);
    ended_.clear();
  }
  for (std::jthread& t : threads) t.request_stop();
  threads.clear();
}

AutomationRunnerService& add_automation_runner(Services& services, RunnerOptions options,
                                               RunOwners unowned_run_owners, std::shared_ptr<RunnerQueue> queue) {
  return services.add_part<AutomationRunnerService>(services, std::move(options), std::move(unowned_run_owners),
                                                    std::move(queue));
}

std::string new_process_key() { return new_uuid_v4(); }

Result<AutomationRunnerStatus> runner_status_snapshot(AutomationRunnerService& runner) {
  auto guard = runner.cell().lock.lock();
  if (!guard) return fail_code_only(err::automationRunnerStart);
  const RunnerState& state = runner.cell().state;
  AutomationRunnerStatus snapshot = state.processes.empty() ? state.last_status : state.processes.front().status;
  snapshot.destination_runs.clear();
  for (const RunnerProcess& p : state.processes) {
    if (p.mode != RunMode::destination_run) continue;
    snapshot.destination_runs.push_back(
        DestinationRunStatus{p.status.job_id.value_or(std::string()), p.status.state, p.status.message});
  }
  return snapshot;
}

Result<std::vector<AutomationLane>> list_runner_lanes(AutomationRunnerService& runner) {
  auto guard = runner.cell().lock.lock();
  if (!guard) return fail_code_only(err::automationRunnerStart);
  const RunnerState& state = runner.cell().state;
  std::vector<AutomationLane> lanes;
  for (const RunnerProcess& p : state.processes) {
    if (p.mode != RunMode::browser_session) continue;
    AutomationLane lane;
    lane.id = p.key;
    if (auto account = state.lane_accounts.find(p.key); account != state.lane_accounts.end()) {
      lane.account_id = account->second.account_id;
      lane.account_label = account->second.account_label;
    }
    lane.job_id = p.status.job_id;
    lane.state = p.status.state;
    lane.message = p.status.message;
    lanes.push_back(std::move(lane));
  }
  return lanes;
}

std::optional<AutomationRunnerStatus> runner_process_status(AutomationRunnerService& runner, const std::string& key) {
  auto guard = runner.cell().lock.lock();
  if (!guard) return std::nullopt;
  if (RunnerProcess* p = process_with_key(runner.cell().state, key)) return p->status;
  return std::nullopt;
}

std::optional<RunMode> runner_process_mode(AutomationRunnerService& runner, const std::string& key) {
  auto guard = runner.cell().lock.lock();
  if (!guard) return std::nullopt;
  if (RunnerProcess* p = process_with_key(runner.cell().state, key)) return p->mode;
  return std::nullopt;
}

RunnerReservation::~RunnerReservation() {
  if (!runner_) return;
  if (auto guard = runner_->cell().lock.lock()) runner_->cell().state.reserved = false;
}

Result<std::optional<RunnerReservation>> reserve_idle_runner(AutomationRunnerService& runner) {
  auto guard = runner.cell().lock.lock();
  if (!guard) return fail_code_only(err::automationRunnerStart);
  RunnerState& state = runner.cell().state;
  if (state.reserved || !state.processes.empty() || !state.finishing_destinations.empty())
    return std::optional<RunnerReservation>();
  state.reserved = true;
  return std::optional<RunnerReservation>(RunnerReservation(runner));
}

bool destination_run_admissible(const RunnerState& state, const std::string& destination_id) {
  if (state.reserved || state.finishing_destinations.contains(destination_id)) return false;
  return std::all_of(state.processes.begin(), state.processes.end(), [&](const RunnerProcess& p) {
    return p.mode == RunMode::destination_run && p.destination_id != destination_id;
  });
}

bool runner_admits(const RunnerState& state, const ConnectorRunRequest& request, std::uint64_t usable_accounts) {
  const bool lane_start =
      request.lane_account && request.mode == RunMode::browser_session &&
      request.connector.id == kGeminiWebConnector && usable_accounts >= 2 && state.processes.size() < usable_accounts &&
      std::all_of(state.processes.begin(), state.processes.end(),
                  [&](const RunnerProcess& p) {
                    return p.mode == RunMode::browser_session && p.status.connector_id == kGeminiWebConnector &&
                           p.status.job_id == request.job_id;
                  }) &&
      lane_account_free(state, request.lane_account->account_id);
  const bool destination_start = request.mode == RunMode::destination_run && request.connector.destination_id &&
                                 destination_run_admissible(state, *request.connector.destination_id);
  if (state.reserved) return false;
  if (lane_start || destination_start) return true;
  return state.processes.empty() && state.finishing_destinations.empty();
}

Result<AutomationRunnerStatus> start_connector_run(AutomationRunnerService& runner, const ConnectorRunRequest& request,
                                                   const std::string& key) {
  Services& services = runner.services();
  const models::ResolvedConnector& connector = request.connector;
  const bool destination_run = request.mode == RunMode::destination_run;

  // The slow part, unlocked: folders, Node, runtimes, the run document, accounts.
  LaunchContext context;
  context.search = services.tools();
  if (connector_has_capability(connector, "host-transfer-v1"))
    context.host_transfer_parallelism = services.part<transfer::host_transfer::HostTransferSlots>().parallelism();
  ConnectorCommand command = QTRY(prepare_connector_command(request, context, services.exit_token()));

  AllowedTransferFiles allowed_files;
  if (command.host_transfer && destination_run) {
    if (!request.job_path) return fail_code_only(err::automationJobNotRunnable);
    allowed_files = QTRY(load_run_allowed_files(*request.job_path));
  }
  std::uint64_t usable_accounts = 1;
  if (request.mode == RunMode::browser_session && connector.id == kGeminiWebConnector) {
    if (!request.lane_account) return fail_code_only(err::geminiAccountRequired);
    usable_accounts = QTRY(gemini_accounts::load_run_gemini_accounts(services.catalog()));
  }
  const std::uint64_t timeout_ms =
      runner.options().timeout_ms ? runner.options().timeout_ms(run_mode_name(request.mode), connector.capabilities)
                                  : command.timeout_ms;

  // Admission and registration are one step: the lock is held from the check until
  // the new run is listed, its row says so and its threads run.
  auto guard = runner.cell().lock.lock();
  if (!guard) return already_running_error();
  RunnerState& state = runner.cell().state;
  // On the way out the start answers the exit's cancel error, though nothing runs;
  // a delivery queue takes it for a busy runner, so that a queued delivery the last
  // run's finish tries to start stays queued for the next session.
  if (runner.stopping()) return fail_code_only(err::automationPreparationCancelled);
  if (!runner_admits(state, request, usable_accounts)) return already_running_error();

  // The owner claims its job for the run; a refusal leaves nothing of it.
  if (request.owner) QTRY(request.owner->claim());

  platform::ChildProcess child = QTRY(spawn_connector(command));

  AutomationRunnerStatus status = idle_runner_status();
  status.active = true;
  status.state = "running";
  status.mode = std::string(run_mode_name(request.mode));
  status.job_id = request.job_id;
  status.connector_id = connector.id;
  status.connector_version = connector.version;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

  // A child whose row cannot say it runs is not left running unwatched: it is
  // killed and reaped (the handle's terminate) before the error goes back.
  Status running_row;
  if (request.owner) running_row = request.owner->mark_running();
  // A start that fails this late shows an idle runner, not the run before it.
  auto failed_late = [&state](Error error) {
    if (state.processes.empty()) state.last_status = idle_runner_status();
    return error;
  };
  if (!running_row.ok()) {
    child.terminate();
    return failed_late(running_row.take_error());
  }

  // Its readers and watchdog start now; whatever they report waits for this lock,
  // so the run is listed and announced before its first message is handled. A
  // failed start kills and reaps the child.
  // The one secret a run is handed never comes back through what its connector prints.
  SecretRedaction redaction;
  if (request.extra_variable) redaction = SecretRedaction(request.extra_variable->second);
  auto started = RunningConnector::start(std::move(child), deadline, request.job_id, runner.options().watch,
                                         connector_callbacks_for(runner, key), std::move(redaction));
  if (!started.ok()) return failed_late(started.take_error());
  std::shared_ptr<RunningConnector> running = std::move(*started);
  runner.keep_until_finished(running);

  RunnerProcess process;
  process.key = key;
  process.child = running;
  process.input = running;
  process.mode = request.mode;
  process.status = status;
  process.owner = request.owner;
  if (destination_run) process.destination_id = connector.destination_id;
  process.transfer_csv_dir = command.transfer_csv_dir;
  process.transfer_profile_id = request.transfer_profile_id;
  process.account_id = request.account_id;
  process.deadline = deadline;
  process.allowed_transfer_files = std::move(allowed_files);
  process.host_transfer = command.host_transfer;
  state.processes.push_back(std::move(process));
  if (request.lane_account) state.lane_accounts[key] = *request.lane_account;
  state.last_status = status;
  emit_runner_event(services, status, runner_payload("process_started"));
  guard.reset();

  report_start_telemetry(services, request);
  return status;
}

Result<AutomationRunnerStatus> start_connector_run_with_new_id(AutomationRunnerService& runner,
                                                               const ConnectorRunRequest& request) {
  return start_connector_run(runner, request, new_process_key());
}

Result<AutomationRunnerStatus> cancel_runner_job(AutomationRunnerService& runner,
                                                 const std::optional<std::string>& job_id) {
  struct Target {
    std::string key;
    std::shared_ptr<ConnectorInput> input;
    std::optional<std::string> job_id;
  };
  std::vector<Target> targets;
  AutomationRunnerStatus first_status;
  std::shared_ptr<RunOwner> first_owner;
  {
    auto guard = runner.cell().lock.lock();
    if (!guard) return fail_code_only(err::automationNotRunning);
    auto& processes = runner.cell().state.processes;
    std::optional<std::string> first_key;
    if (!job_id) {
      for (const RunnerProcess& p : processes)
        if (p.status.active) {
          first_key = p.key;
          break;
        }
    }
    for (RunnerProcess& p : processes) {
      const bool chosen = job_id ? (p.status.active && p.status.job_id == job_id) : (first_key && p.key == *first_key);
      if (!chosen) continue;
      p.cancel.request_stop();
      p.cancel_requested = true;
      p.status.state = "cancelling";
      p.status.message.reset();
      // From now on the kill timer below, not the watchdog's time limit, ends it.
      if (p.child) p.child->mark_cancel_requested();
      if (targets.empty()) {
        first_status = p.status;
        first_owner = p.owner;
      }
      targets.push_back(Target{p.key, p.input, p.status.job_id});
    }
  }
  if (targets.empty()) return fail_code_only(err::automationNotRunning);

  for (const Target& t : targets) start_kill_timer(runner, t.key);

  // A cancel that comes of the program's exit leaves the owner's rows to the next start.
  if (first_owner && !runner.services().exiting()) first_owner->cancelling();

  emit_runner_event(runner.services(), first_status, runner_payload("cancelling"));
  for (const Target& t : targets) {
    if (!t.input) continue;
    json::Object line;
    line.insert("type", json::Value("cancel"));
    line.insert("jobId", t.job_id ? json::Value(*t.job_id) : json::Value(nullptr));
    t.input->send(json::Value(std::move(line)));
  }
  return runner_status_snapshot(runner);
}

void kill_runner_process(AutomationRunnerService& runner, const std::string& key) {
  auto guard = runner.cell().lock.lock();
  if (!guard) return;
  RunnerProcess* p = process_with_key(runner.cell().state, key);
  if (!p) return;
  p->cancel.request_stop();
  if (p->child) p->child->kill();
}

std::optional<bool> runner_process_cancellable(AutomationRunnerService& runner, const std::string& key) {
  auto guard = runner.cell().lock.lock();
  if (!guard) return std::nullopt;
  const RunnerProcess* p = process_with_key(runner.cell().state, key);
  if (!p) return std::nullopt;
  return p->status.active && !p->cancel_requested;
}

void send_to_runner_process(AutomationRunnerService& runner, const std::string& key, const json::Value& command) {
  std::shared_ptr<ConnectorInput> input;
  {
    auto guard = runner.cell().lock.lock();
    if (!guard) return;
    const RunnerProcess* p = process_with_key(runner.cell().state, key);
    if (!p) return;
    input = p->input;
  }
  if (input) input->send(command);
}

bool browser_session_usable(AutomationRunnerService& runner, const std::string& key) {
  std::string account_id;
  {
    auto guard = runner.cell().lock.lock();
    if (!guard) return false;
    RunnerState& state = runner.cell().state;
    const RunnerProcess* p = process_with_key(state, key);
    if (!p || !p->status.active || p->mode != RunMode::browser_session) return false;
    auto lane = state.lane_accounts.find(key);
    if (lane == state.lane_accounts.end()) return true;
    account_id = lane->second.account_id;
  }
  return gemini_accounts::require_usable_gemini_account(runner.services().catalog(), account_id).ok();
}

void forget_browser_session(AutomationRunnerService& runner, const std::string& key) {
  auto guard = runner.cell().lock.lock();
  if (!guard) return;
  RunnerState& state = runner.cell().state;
  state.finished_statuses.erase(key);
  if (process_with_key(state, key))
    state.abandoned_sessions.insert(key);
  else
    state.abandoned_sessions.erase(key);
}

void remove_runner_entry(RunnerState& state, const std::string& key) {
  std::erase_if(state.processes, [&](const RunnerProcess& p) { return p.key == key; });
}

void emit_runner_event(Services& services, const AutomationRunnerStatus& status, json::Value payload) {
  AutomationRunnerEvent event;
  event.job_id = status.job_id;
  event.connector_id = status.connector_id.value_or(std::string());
  event.connector_version = status.connector_version.value_or(std::string());
  event.mode = status.mode.value_or(std::string());
  event.payload = std::move(payload);
  auto text = json::try_to_json(event);
  if (text.ok()) services.events().emit(kRunnerEvent, *text);
}

}  // namespace quillet::runner::automation_runner
