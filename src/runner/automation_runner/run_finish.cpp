#include "runner/automation_runner/run_finish.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runner/automation_result/validation.h"
#include "runner/automation_runner/run_modes.h"
#include "runner/automation_runner/runner_service.h"
#include "cloud/telemetry.h"
#include "db/destination/destination_job_state.h"
#include "db/repository/automation_jobs/job_state.h"
#include "lib/errors.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace {

constexpr std::string_view kConnectorProcessFailed = "connector process failed";

bool keeps_final_status(const std::optional<std::string>& mode) {
  return mode && (*mode == "browser_batch" || *mode == "browser_session" || *mode == "keyword_candidates");
}

// The end state of the process; the first matching rule wins.
void decide_end_state(AutomationRunnerStatus& status, bool timed_out, bool cancelled, const ConnectorExit& exit) {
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
    const std::string mode = status.mode.value_or("");
    if (mode == "login") status.state = "login_ready";
    else if (keeps_final_status(status.mode)) status.state = "completed";
    else if (mode == "destination_run") status.state = "result_pending";
    else status.state = "awaiting_validation";
    return;
  }
  status.state = "failed";
  if (last_message) status.message = std::move(last_message);
  else if (!exit.code) status.message = exit.error;
  else status.message = std::string(kConnectorProcessFailed);
}

std::optional<std::string> error_text_of(const AutomationRunnerStatus& status) {
  return status.state == "failed" ? status.message : std::nullopt;
}

// Validation and result application take time; whatever runs meanwhile, what the
// runner shows once idle must be the run's settled outcome.
void publish_last_status(AutomationRunnerService& runner, const AutomationRunnerStatus& final_status) {
  if (auto guard = runner.cell().lock.lock()) runner.cell().state.last_status = final_status;
}

void send_telemetry(Services& services, std::string_view event, std::uint64_t count,
                    const std::optional<std::string>& connector_id) {
  if (count == 0) return;
  cloud::TelemetryQueue& queue = services.part<cloud::TelemetryQueue>();
  std::optional<std::string_view> connector;
  if (connector_id) connector = *connector_id;
  static_cast<void>(cloud::enqueue_telemetry_event(queue, event, count, connector));
}

void finish_metadata_job(AutomationRunnerService& runner, const std::string& job_id,
                         AutomationRunnerStatus& final_status) {
  Services& services = runner.services();
  static_cast<void>(
      db::set_automation_job_state(services.catalog(), job_id, final_status.state, error_text_of(final_status)));
  if (final_status.state == "awaiting_validation") {
    auto validated = automation_result::validate_job_results(services.catalog(), services.profile(), job_id);
    if (!validated) {
      final_status.state = "validation_failed";
      final_status.message = validated.error();
      static_cast<void>(
          db::set_automation_job_state(services.catalog(), job_id, final_status.state, final_status.message));
    } else {
      const auto count = static_cast<std::uint64_t>(
          std::count_if(validated->items.begin(), validated->items.end(),
                        [](const AutomationJobItem& item) { return item.state == "validated"; }));
      send_telemetry(services, "metadata_generated", count, std::nullopt);
      final_status.state = validated->state;
      final_status.message.reset();
    }
  }
  publish_last_status(runner, final_status);
}

// Whether some item of the applied result failed.
bool finish_delivery_job(AutomationRunnerService& runner, const std::string& job_id, const DestinationItemLookup& items,
                         AutomationRunnerStatus& final_status) {
  Services& services = runner.services();
  const DeliveryHooks& delivery = runner.hooks().delivery;
  bool item_failed = false;
  static_cast<void>(
      db::set_destination_job_state(services.catalog(), job_id, final_status.state, error_text_of(final_status)));
  // Receipts the run wrote but could not apply before it ended.
  if (delivery.reapply_destination_receipt) delivery.reapply_destination_receipt(job_id);
  const bool result_expected = final_status.state == "result_pending";
  if (result_expected || final_status.state == "failed" || final_status.state == "cancelled") {
    Result<DestinationResultOutcome> applied =
        delivery.apply_destination_result ? delivery.apply_destination_result(job_id)
                                          : Result<DestinationResultOutcome>(
                                                Error{coded_error_code_only(err::destinationResultInvalid)});
    if (!applied) {
      // A failed or cancelled run may well have left no result; only a run that
      // claimed success is failed by its missing or broken result.
      if (result_expected) {
        final_status.state = "failed";
        final_status.message = applied.error();
        static_cast<void>(
            db::set_destination_job_state(services.catalog(), job_id, final_status.state, final_status.message));
      }
    } else {
      if (delivery.report_destination_job_telemetry) delivery.report_destination_job_telemetry(*applied, items);
      item_failed = any_item_failed(applied->items);
      final_status.state = applied->state;
      final_status.message = applied->message;
    }
  }
  publish_last_status(runner, final_status);
  return item_failed;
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

bool any_item_failed(const std::vector<models::DestinationJobItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const models::DestinationJobItem& item) {
    return item.state == "upload_failed" || item.state == "failed" || !item.errors.empty();
  });
}

void finish_runner_process(AutomationRunnerService& runner, const std::string& key, const ConnectorExit& exit) {
  RunnerStateCell& cell = runner.cell();
  AutomationRunnerStatus final_status;
  std::optional<std::string> destination_id;
  DestinationItemLookup destination_items;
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
    // Killed by the program's exit, or cancelled by work that is winding down for it.
    ended_by_exit = process.ended_by_exit || (cancelled && runner.services().exiting());
    const bool timed_out =
        exit.timed_out || process.timed_out || (process.child && process.child->timed_out());
    // Uploads of the run that still wait for a slot give up.
    process.cancel.request_stop();
    final_status = process.status;
    destination_id = process.destination_id;
    destination_items = process.destination_items;

    remove_runner_entry(state, key);
    // Until its result is applied, no new run of the destination may start.
    if (destination_id) state.finishing_destinations.insert(*destination_id);

    decide_end_state(final_status, timed_out, cancelled, exit);

    const bool abandoned = state.abandoned_sessions.erase(key) > 0;
    if (keeps_final_status(final_status.mode) && !abandoned) state.finished_statuses[key] = final_status;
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

  const std::string mode = final_status.mode.value_or("");
  bool item_failed = false;
  if (mode == "job" && final_status.job_id) {
    finish_metadata_job(runner, *final_status.job_id, final_status);
  } else if (mode == "destination_run" && final_status.job_id) {
    item_failed = finish_delivery_job(runner, *final_status.job_id, destination_items, final_status);
  }

  if (!cancelled && mode != "login") {
    const std::string& s = final_status.state;
    if (s == "failed" || s == "validation_failed" || s == "validated_with_errors" ||
        (s == "partially_completed" && item_failed))
      send_telemetry(runner.services(), "connector_failed", 1, final_status.connector_id);
  }

  emit_runner_event(runner.services(), final_status, process_exit_payload(cancelled, exit));

  if (destination_id) {
    if (auto guard = cell.lock.lock()) cell.state.finishing_destinations.erase(*destination_id);
  }
  // The ended run may have been what kept a queued delivery job waiting.
  static_cast<void>(start_next_destination_job(runner));
}

}  // namespace quillet::runner::automation_runner
