#pragma once
// Gemini key and web-account records, runner lanes, destination run status, the
// runner status snapshot and the automation-runner-event payload.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"

namespace quillet {

// A stored Gemini API key described without its secret.
struct GeminiApiKey {
  std::string id;
  std::string label;
  int64_t sort_order = 0;
  bool enabled = false;
  std::string state;  // "ready", "cooldown", "invalid", "unchecked"
  std::optional<std::string> cooldown_until_utc;
  std::optional<std::string> last_checked_at_utc;
  std::optional<std::string> last_error;

  bool operator==(const GeminiApiKey&) const = default;
};
QUILLET_JSON_RECORD(GeminiApiKey);

struct GeminiAccount {
  std::string id;
  std::string label;
  int64_t position = 0;
  bool enabled = false;
  std::optional<std::string> suspended_at_utc;
  std::optional<std::string> suspended_reason;
  std::string created_at_utc;
  std::string updated_at_utc;

  bool operator==(const GeminiAccount&) const = default;
};
QUILLET_JSON_RECORD(GeminiAccount);

// What the user gives to add a Gemini API key: its label and the key text.
struct GeminiApiKeyInput {
  std::string label;
  std::string api_key;

  bool operator==(const GeminiApiKeyInput&) const = default;
};
QUILLET_JSON_RECORD(GeminiApiKeyInput);

// What the user gives to create a Gemini web account.
struct GeminiAccountInput {
  std::string label;

  bool operator==(const GeminiAccountInput&) const = default;
};
QUILLET_JSON_RECORD(GeminiAccountInput);

// What the user may change of a Gemini web account.
struct GeminiAccountUpdate {
  std::string label;
  bool enabled = false;

  bool operator==(const GeminiAccountUpdate&) const = default;
};
QUILLET_JSON_RECORD(GeminiAccountUpdate);

// The ids of the accounts in the order given (disabled and suspended ones included).
std::vector<std::string> gemini_account_ids(const std::vector<GeminiAccount>& accounts);

struct AutomationLane {
  std::string id;
  std::optional<std::string> account_id;
  std::optional<std::string> account_label;
  std::optional<std::string> job_id;
  std::string state;
  std::optional<std::string> message;

  bool operator==(const AutomationLane&) const = default;
};
QUILLET_JSON_RECORD(AutomationLane);

struct DestinationRunStatus {
  std::string job_id;
  std::string state;
  std::optional<std::string> message;

  bool operator==(const DestinationRunStatus&) const = default;
};
QUILLET_JSON_RECORD(DestinationRunStatus);

struct AutomationRunnerStatus {
  bool active = false;
  std::optional<std::string> mode;
  std::optional<std::string> job_id;
  std::optional<std::string> connector_id;
  std::optional<std::string> connector_version;
  std::string state;
  std::optional<std::string> message;
  std::vector<DestinationRunStatus> destination_runs;

  bool operator==(const AutomationRunnerStatus&) const = default;
};
QUILLET_JSON_RECORD(AutomationRunnerStatus);

// Payload of "automation-runner-event": empty texts, not null, where the runner
// has no connector, version or mode at hand.
struct AutomationRunnerEvent {
  std::optional<std::string> job_id;
  std::string connector_id;
  std::string connector_version;
  std::string mode;
  json::Value payload;

  bool operator==(const AutomationRunnerEvent&) const = default;
};
QUILLET_JSON_RECORD(AutomationRunnerEvent);

}  // namespace quillet
