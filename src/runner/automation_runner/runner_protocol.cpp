#include "runner/automation_runner/runner_protocol.h"

#include <algorithm>
#include <utility>

#include "runner/automation_runner/host_transfer_requests.h"
#include "runner/automation_runner/runner_service.h"
#include "runner/gemini_accounts/account_rules.h"
#include "db/destination_accounts/account_integrations.h"
#include "lib/errors.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace {

constexpr std::size_t kConnectorTextChars = 1000;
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

void protocol_answer(AutomationRunnerService& runner, const std::string& key, json::Value answer) {
  send_to_runner_process(runner, key, answer);
}

// Every message that reaches the front end: its text clipped, the run's status
// moved and its owner's rows with it, the owner (or, for a run of the AI side
// without one, each owner of such runs) told, then the runner event.
void protocol_forward(AutomationRunnerService& runner, const std::string& key, const std::string& type,
                      json::Value message) {
  Services& services = runner.services();
  std::optional<std::string> text;
  if (json::Value* member = message.find("message"); member && member->is_string()) {
    text = clip_connector_text(member->as_string());
    *member = json::Value(*text);
  }

  AutomationRunnerStatus status;
  RunMode mode = RunMode::login;
  std::shared_ptr<RunOwner> owner;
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
    // A failed write of the owner's leaves its row as it was; the message still
    // reaches the front end.
    if (process->owner) process->owner->record_message(process->status, type, message);
    status = process->status;
    mode = process->mode;
    owner = process->owner;
    if (auto found = state.lane_accounts.find(key); found != state.lane_accounts.end()) lane = found->second;
  }

  std::optional<std::string> lane_label;
  if (lane) {
    lane_label = lane->account_label;
    if (json::Object* object = message.if_object()) (*object)["account"] = json::Value(lane->account_label);
  }

  if (status.job_id && (owner || is_waited_run_mode(mode))) {
    const std::string* level_member = protocol_text_member(message, "level");
    const std::string level = level_member ? *level_member : std::string("info");
    const RunMessage heard{*status.job_id, mode, type, level, text, lane_label, message};
    if (owner) {
      owner->hear_message(heard);
    } else {
      for (const std::shared_ptr<RunOwner>& unowned : runner.unowned_run_owners()) unowned->hear_message(heard);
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
  const bool login = process->mode == RunMode::login;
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

// One delivered item, made durable by the run's owner before the connector may go
// on: the item is committed first, the front end hears of it next, and only then
// is the connector answered.
void protocol_commit_item(AutomationRunnerService& runner, const std::string& key, const json::Value& message) {
  constexpr std::string_view kType = "destination_commit_result";
  const std::optional<std::string> request_id = protocol_request_id(message);
  if (!request_id) return;
  const std::string invalid = coded_error_code_only(err::destinationResultInvalid);
  std::optional<AutomationRunnerStatus> status;
  std::shared_ptr<RunOwner> owner;
  {
    auto guard = runner.cell().lock.lock();
    const RunnerProcess* process = guard ? protocol_find_process(runner.cell().state, key) : nullptr;
    if (process && process->status.active && process->owner) {
      status = process->status;
      owner = process->owner;
    }
  }
  if (!owner) return protocol_answer(runner, key, protocol_failure(kType, *request_id, invalid));

  const json::Value* item_member = message.find("item");
  const json::Value item = item_member ? *item_member : json::Value();
  const Result<std::string> applied = owner->commit_item(item);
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
