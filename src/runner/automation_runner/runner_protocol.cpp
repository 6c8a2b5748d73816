#include "runner/automation_runner/runner_protocol.h"

#include <algorithm>
#include <utility>

#include "runner/automation_runner/host_transfer_requests.h"
#include "runner/automation_runner/run_events.h"
#include "runner/automation_runner/runner_service.h"
#include "runner/gemini_accounts/account_rules.h"
#include "db/automation_v2/automation_events.h"
#include "db/destination/destination_job_state.h"
#include "db/destination_accounts/account_integrations.h"
#include "db/repository/automation_jobs/job_state.h"
#include "lib/errors.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace {

constexpr std::size_t kConnectorTextChars = 1000;
constexpr std::size_t kAssetIdMaxBytes = 500;
constexpr std::size_t kUploadIdMaxBytes = 100;
constexpr std::size_t kRemoteAccountKeyMaxBytes = 500;

RunnerProcess* protocol_find_process(RunnerState& state, const std::string& key) {
  auto found = std::find_if(state.processes.begin(), state.processes.end(),
                            [&](const RunnerProcess& p) { return p.key == key; });
  return found == state.processes.end() ? nullptr : &*found;
}

// A message without a text "type" is treated as a broken line of the connector.
std::string protocol_message_type(const json::Value& message) {
  const json::Value* type = message.find("type");
  if (type && type->is_string()) return type->as_string();
  return "runner_protocol_error";
}

const std::string* protocol_text_member(const json::Value& message, std::string_view key) {
  const json::Value* found = message.find(key);
  return found ? found->if_string() : nullptr;
}

// The runner status a message type moves its run to; none leaves it.
std::optional<std::string_view> protocol_state_for_type(std::string_view type) {
  if (type == "resumed" || type == "login_ready" || type == "runner_ready") return "running";
  if (type == "manual_action" || type == "manual_action_required") return "waiting_for_user";
  if (type == "cancelled" || type == "cancel_acknowledged") return "cancelling";
  if (type == "connector_done") return "finishing";
  return std::nullopt;
}

bool protocol_type_in(std::string_view type, std::initializer_list<std::string_view> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

void protocol_answer(AutomationRunnerService& runner, const std::string& key, json::Value answer) {
  send_to_runner_process(runner, key, answer);
}

// The job and item rows a message of a metadata or delivery run moves. Runs under
// the runner lock, so that the rows follow the messages in order; a failed write
// leaves the row as it was and the message still goes to the front end.
void protocol_write_rows(Services& services, const AutomationRunnerStatus& status, std::string_view type,
                         const json::Value& message) {
  if (!status.job_id || !status.mode) return;
  const std::string& job_id = *status.job_id;
  if (*status.mode == "job") {
    if (protocol_type_in(type, {"resumed", "login_ready", "manual_action"}))
      static_cast<void>(db::set_automation_job_state(services.catalog(), job_id, status.state, std::nullopt));
    return;
  }
  if (*status.mode != "destination_run") return;
  if (protocol_type_in(type, {"resumed", "login_ready", "runner_ready", "manual_action_required"}))
    static_cast<void>(db::set_destination_job_state(services.catalog(), job_id, status.state, std::nullopt));
  const std::string* asset_id = protocol_text_member(message, "assetId");
  if (!asset_id || asset_id->empty() || asset_id->size() > kAssetIdMaxBytes) return;
  const std::optional<std::string> item_state = item_state_for_event(type);
  if (!item_state) return;
  // Only the messages that name the remote upload carry its id; the others keep it.
  std::optional<std::string> upload_id;
  if (protocol_type_in(type, {"destination_upload_started", "destination_api_upload_started",
                              "destination_remote_asset_wait", "destination_remote_asset_resolved"}))
    upload_id = event_upload_id(message);
  static_cast<void>(
      db::set_destination_item_upload_state(services.catalog(), job_id, *asset_id, *item_state, upload_id));
}

// Every message that reaches the front end: its text clipped, the run's status and
// rows moved, the keyword and Gemini run logs fed, then the runner event.
void protocol_forward(AutomationRunnerService& runner, const std::string& key, const std::string& type,
                      json::Value message) {
  Services& services = runner.services();
  std::optional<std::string> text;
  if (json::Value* member = message.find("message"); member && member->is_string()) {
    text = clip_connector_text(member->as_string());
    *member = json::Value(*text);
  }

  AutomationRunnerStatus status;
  std::optional<LaneAccount> lane;
  {
    auto guard = runner.cell().lock.lock();
    if (!guard) return;
    RunnerState& state = runner.cell().state;
    RunnerProcess* process = protocol_find_process(state, key);
    if (!process || !process->status.active) return;
    // A message sent before the connector saw its cancel (a late "runner_ready")
    // must not bring a cancelled run back to life.
    if (const auto next = protocol_state_for_type(type); next && !process->cancel_requested)
      process->status.state = std::string(*next);
    if (text) process->status.message = *text;
    protocol_write_rows(services, process->status, type, message);
    status = process->status;
    if (auto found = state.lane_accounts.find(key); found != state.lane_accounts.end()) lane = found->second;
  }

  std::optional<std::string> lane_label;
  if (lane) {
    lane_label = lane->account_label;
    if (json::Object* object = message.if_object()) (*object)["account"] = json::Value(lane->account_label);
  }

  const std::string mode = status.mode.value_or("");
  if (status.job_id && protocol_type_in(mode, {"keyword_candidates", "browser_batch", "browser_session"})) {
    const std::string& job_id = *status.job_id;
    const std::string* level_member = protocol_text_member(message, "level");
    const std::string level = level_member ? *level_member : std::string("info");
    const KeywordHooks& keywords = runner.hooks().keywords;
    if (keywords.parse_connector_event)
      keywords.parse_connector_event(job_id, message, lane_label, mode == "keyword_candidates");
    if (keywords.forward_motionarray_connector_event)
      keywords.forward_motionarray_connector_event(job_id, level, type, text, lane_label);
    if (mode != "keyword_candidates") {
      const std::string event_type = "browser_" + type;
      const std::string event_text = text.value_or(type);
      emit_gemini_run_event(services, job_id, level, event_type, event_text, message);
    }
  }

  emit_runner_event(services, status, std::move(message));
}

// The connector asks whether the account it found signed in is the one the run is
// for. The first identity seen for an account is recorded and matches; later ones
// match only the recorded key.
void protocol_verify_identity(AutomationRunnerService& runner, const std::string& key, const json::Value& message) {
  constexpr std::string_view kType = "identity_verify_result";
  const std::optional<std::string> request_id = protocol_request_id(message);
  if (!request_id) return;
  const std::string invalid = coded_error_code_only(err::automationIdentityCheckInvalid);
  const std::string* remote_key = protocol_text_member(message, "remoteAccountKey");
  if (!remote_key || remote_key->empty() || remote_key->size() > kRemoteAccountKeyMaxBytes)
    return protocol_answer(runner, key, protocol_failure(kType, *request_id, invalid));
  const std::string* label_member = protocol_text_member(message, "remoteAccountLabel");
  const std::string label = label_member ? *label_member : std::string();

  std::optional<std::string> account_id;
  std::optional<std::string> connector_id;
  {
    auto guard = runner.cell().lock.lock();
    RunnerProcess* process = guard ? protocol_find_process(runner.cell().state, key) : nullptr;
    if (process && process->account_id) {
      account_id = process->account_id;
      connector_id = process->status.connector_id;
    }
  }
  if (!account_id) return protocol_answer(runner, key, protocol_failure(kType, *request_id, invalid));

  db::CatalogPool& catalog = runner.services().catalog();
  const Result<std::optional<models::AccountIdentity>> stored = db::load_account_identity(catalog, *account_id);
  if (!stored.ok()) return protocol_answer(runner, key, protocol_failure(kType, *request_id, stored.error()));
  bool matches = false;
  if (!*stored) {
    // A first identity that could not be kept (a blank key, a database error) must
    // not pass: the next run would again be "first" and accept any account.
    const Status recorded =
        db::record_account_identity(catalog, *account_id, connector_id, *remote_key, label, /*may_rebind=*/false);
    if (!recorded.ok()) return protocol_answer(runner, key, protocol_failure(kType, *request_id, recorded.error()));
    matches = true;
  } else {
    // Compared as it is recorded: a key the connector pads still matches itself.
    matches = (*stored)->remote_account_key == trim_unicode_whitespace(*remote_key);
  }
  protocol_answer(runner, key, protocol_success(kType, *request_id, json::Object{{"matches", matches}}));
}

void protocol_observe_identity(AutomationRunnerService& runner, const std::string& key, const json::Value& message) {
  const std::string* remote_key = protocol_text_member(message, "remoteAccountKey");
  if (!remote_key) return;
  const std::string* label_member = protocol_text_member(message, "remoteAccountLabel");
  const std::string label = label_member ? *label_member : std::string();
  auto guard = runner.cell().lock.lock();
  if (!guard) return;
  const RunnerProcess* process = protocol_find_process(runner.cell().state, key);
  if (!process || !process->account_id || !process->status.connector_id) return;
  // A login is how the user binds the account anew; any other run only confirms.
  const bool login = process->status.mode == "login";
  static_cast<void>(db::record_account_identity(runner.services().catalog(), *process->account_id,
                                                *process->status.connector_id, *remote_key, label, login));
}

void protocol_suspend_lane_account(AutomationRunnerService& runner, const std::string& key) {
  std::optional<std::string> account_id;
  {
    auto guard = runner.cell().lock.lock();
    if (guard) {
      const auto& lanes = runner.cell().state.lane_accounts;
      if (auto found = lanes.find(key); found != lanes.end()) account_id = found->second.account_id;
    }
  }
  if (account_id)
    static_cast<void>(gemini_accounts::suspend_gemini_account(runner.services().catalog(), *account_id,
                                                              gemini_accounts::kQuotaSuspensionReason));
}

// One delivered item, made durable before the connector may go on: the receipt is
// applied first, the front end hears of it next, and only then is the connector
// answered.
void protocol_commit_item(AutomationRunnerService& runner, const std::string& key, const json::Value& message) {
  constexpr std::string_view kType = "destination_commit_result";
  const std::optional<std::string> request_id = protocol_request_id(message);
  if (!request_id) return;
  const std::string invalid = coded_error_code_only(err::destinationResultInvalid);
  std::optional<AutomationRunnerStatus> status;
  {
    auto guard = runner.cell().lock.lock();
    const RunnerProcess* process = guard ? protocol_find_process(runner.cell().state, key) : nullptr;
    if (process && process->status.active && process->status.mode == "destination_run") status = process->status;
  }
  if (!status || !status->job_id) return protocol_answer(runner, key, protocol_failure(kType, *request_id, invalid));

  const json::Value* item_member = message.find("item");
  const json::Value item = item_member ? *item_member : json::Value();
  const auto& receipt_apply = runner.hooks().delivery.receipt_apply;
  if (!receipt_apply) return protocol_answer(runner, key, protocol_failure(kType, *request_id, invalid));
  const Result<std::string> applied = receipt_apply(*status->job_id, item);
  if (!applied.ok()) return protocol_answer(runner, key, protocol_failure(kType, *request_id, applied.error()));
  emit_runner_event(runner.services(), *status,
                    json::Object{{"type", "destination_item_committed"}, {"assetId", *applied}});
  protocol_answer(runner, key, protocol_success(kType, *request_id, json::Object{{"assetId", *applied}}));
}

}  // namespace

std::string clip_connector_text(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  const std::string trimmed = trim_unicode_whitespace(line);
  return std::string(utf8_prefix(trimmed, kConnectorTextChars));
}

std::optional<std::string> item_state_for_event(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kItemStates[] = {
      {"destination_asset_failed", "failed"},
      {"destination_asset_submitted", "submitted"},
      {"destination_upload_present", "upload_present"},
      {"destination_upload_started", "uploading"},
      {"destination_api_upload_started", "uploading"},
      {"destination_metadata_saved", "metadata_saved"},
      {"destination_remote_asset_wait", "waiting_remote"},
      {"destination_remote_asset_resolved", "remote_resolved"},
  };
  for (const auto& [event, state] : kItemStates)
    if (event == type) return std::string(state);
  return std::nullopt;
}

std::optional<std::string> event_upload_id(const json::Value& message) {
  const std::string* upload_id = protocol_text_member(message, "uploadId");
  if (!upload_id || upload_id->empty() || upload_id->size() > kUploadIdMaxBytes) return std::nullopt;
  return *upload_id;
}

std::optional<std::string> protocol_request_id(const json::Value& message) {
  const std::string* request_id = protocol_text_member(message, "requestId");
  if (!request_id || !is_uuid_text(*request_id)) return std::nullopt;
  return *request_id;
}

json::Value protocol_success(std::string_view type, const std::string& request_id, json::Value result) {
  return json::Object{{"type", type}, {"requestId", request_id}, {"ok", true}, {"result", std::move(result)}};
}

json::Value protocol_failure(std::string_view type, const std::string& request_id, std::string_view error) {
  return json::Object{{"type", type}, {"requestId", request_id}, {"ok", false}, {"error", clip_connector_text(error)}};
}

void run_connector_protocol(AutomationRunnerService& runner, const std::string& key, json::Value message) {
  {
    auto guard = runner.cell().lock.lock();
    if (!guard || !protocol_find_process(runner.cell().state, key)) return;
  }
  const std::string type = protocol_message_type(message);
  if (type == "host_transfer_request") return handle_host_transfer_request(runner, key, message);
  if (type == "identity_verify_request") return protocol_verify_identity(runner, key, message);
  if (type == "account_identity_observed") return protocol_observe_identity(runner, key, message);
  if (type == "destination_commit_request") return protocol_commit_item(runner, key, message);
  // Only the host announces a committed item; a connector cannot fake one.
  if (type == "destination_item_committed") return;
  if (type == "account_quota_exhausted") protocol_suspend_lane_account(runner, key);
  protocol_forward(runner, key, type, std::move(message));
}

}  // namespace quillet::runner::automation_runner
