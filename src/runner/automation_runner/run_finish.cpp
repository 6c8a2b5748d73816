#include "runner/automation_runner/run_finish.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runner/automation_runner/runner_service.h"
#include "cloud/telemetry.h"
#include "lib/errors.h"
#include "services/run_keeper.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace {

constexpr std::string_view kConnectorProcessFailed = "connector process failed";

// The end state of the process; the first matching rule wins.
void decide_end_state(AutomationRunnerStatus& status, RunMode mode, bool timed_out, bool cancelled,
                      const ConnectorExit& exit) {
  std::optional<std::string> last_message = std::move(status.message);
  status.active = false;
  status.message.reset();
  if (timed_out) {
    status.state = "failed";
    status.message = coded_error_code_only(err::automationTimedOut);
    return;
  }
  if (cancelled) {
    status.state = "cancelled";
    return;
  }
  if (exit.code == 0) {
    status.state = std::string(run_mode_row(mode).done_state);
    return;
  }
  status.state = "failed";
  if (last_message) status.message = std::move(last_message);
  else if (!exit.code) status.message = exit.error;
  else status.message = std::string(kConnectorProcessFailed);
}

// Settling the outcome takes its owner time; whatever runs meanwhile, what the
// runner shows once idle must be the run's settled outcome.
void publish_last_status(AutomationRunnerService& runner, const AutomationRunnerStatus& final_status) {
  if (auto guard = runner.cell().lock.lock()) runner.cell().state.last_status = final_status;
}

json::Value process_exit_payload(bool cancelled, const ConnectorExit& exit) {
  json::Object payload;
  payload.insert("type", "process_exit");
  payload.insert("cancelled", cancelled);
  payload.insert("success", exit.code == 0);
  payload.insert("code", exit.code ? json::Value(*exit.code) : json::Value(nullptr));
  payload.insert("message", exit.code ? json::Value(nullptr) : json::Value(exit.error));
  return json::Value(std::move(payload));
}

}  // namespace

void finish_runner_process(AutomationRunnerService& runner, const std::string& key, const ConnectorExit& exit) {
  RunnerStateCell& cell = runner.cell();
  AutomationRunnerStatus final_status;
  RunMode mode = RunMode::login;
  std::shared_ptr<RunOwner> owner;
  std::optional<std::string> destination_id;
  bool cancelled = false;
  bool ended_by_exit = false;
  {
    auto guard = cell.lock.lock();
    if (!guard) return;
    RunnerState& state = cell.state;
    auto found = std::find_if(state.processes.begin(), state.processes.end(),
                              [&](const RunnerProcess& p) { return p.key == key; });
    if (found == state.processes.end()) return;
    RunnerProcess& process = *found;
    cancelled = process.cancel_requested || process.status.state == "cancelling";
    // Listed when the program's exit came: killed by it, or cancelled by work
    // winding down for it.
    ended_by_exit = process.ended_by_exit;
    const bool timed_out =
        exit.timed_out || process.timed_out || (process.child && process.child->timed_out());
    // Uploads of the run that still wait for a slot give up.
    process.cancel.request_stop();
    final_status = process.status;
    mode = process.mode;
    owner = process.owner;
    destination_id = process.destination_id;

    remove_runner_entry(state, key);
    // Until its result is applied, no new run of the destination may start.
    if (destination_id) state.finishing_destinations.insert(*destination_id);

    decide_end_state(final_status, mode, timed_out, cancelled, exit);

    const bool abandoned = state.abandoned_sessions.erase(key) > 0;
    if (is_waited_run_mode(mode) && !abandoned) state.finished_statuses[key] = final_status;
    else state.finished_statuses.erase(key);
    state.lane_accounts.erase(key);
    if (state.processes.empty()) state.last_status = final_status;
  }

  // A run the exit cut off has no end of its own: its rows stay as it left them,
  // for the next start to mark interrupted, and nothing new starts after it.
  if (ended_by_exit) {
    emit_runner_event(runner.services(), final_status, process_exit_payload(cancelled, exit));
    if (destination_id) {
      if (auto guard = cell.lock.lock()) cell.state.finishing_destinations.erase(*destination_id);
    }
    return;
  }

  bool item_failed = false;
  if (owner) {
    const AutomationRunnerStatus decided = final_status;
    item_failed = owner->finish(final_status);
    if (final_status != decided) publish_last_status(runner, final_status);
  }

  if (!cancelled && run_mode_row(mode).counts_as_use) {
    const std::string& s = final_status.state;
    if (s == "failed" || s == "validation_failed" || s == "validated_with_errors" ||
        (s == "partially_completed" && item_failed)) {
      std::optional<std::string_view> connector;
      if (final_status.connector_id) connector = *final_status.connector_id;
      static_cast<void>(cloud::enqueue_telemetry_event(runner.services().part<cloud::TelemetryQueue>(),
                                                       "connector_failed", 1, connector));
    }
  }

  emit_runner_event(runner.services(), final_status, process_exit_payload(cancelled, exit));

  if (destination_id) {
    if (auto guard = cell.lock.lock()) cell.state.finishing_destinations.erase(*destination_id);
  }
  // The ended run may have been what kept queued work waiting.
  if (RunnerQueue* queue = runner.queue()) queue->run_ended();
}

void tell_run_end_kept(Services& services, AutomationRunnerStatus& final_status, std::string_view job_id,
                       std::string_view type, const std::optional<std::string>& end_error, std::string cause) {
  // The payload first: `end_error` may be the status's own message.
  json::Value payload(end_not_saved_payload(type, job_id, final_status.state, end_error, cause));
  final_status.message = std::move(cause);
  emit_runner_event(services, final_status, std::move(payload));
}

void show_landed_run_end(AutomationRunnerService& runner, std::string_view job_id, std::string_view kept_state,
                         std::string state, std::optional<std::string> message) {
  auto guard = runner.cell().lock.lock();
  if (!guard) return;
  AutomationRunnerStatus& shown = runner.cell().state.last_status;
  if (shown.active || shown.job_id != job_id || shown.state != kept_state) return;
  shown.state = std::move(state);
  shown.message = std::move(message);
}

}  // namespace quillet::runner::automation_runner
