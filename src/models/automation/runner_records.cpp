#include "models/automation/runner_records.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(GeminiApiKey,
    field<&Self::id>("id"),
    field<&Self::label>("label"),
    field<&Self::sort_order>("sortOrder"),
    field<&Self::enabled>("enabled"),
    field<&Self::state>("state"),
    field<&Self::cooldown_until_utc>("cooldownUntilUtc"),
    field<&Self::last_checked_at_utc>("lastCheckedAtUtc"),
    field<&Self::last_error>("lastError"));

QUILLET_JSON_RECORD_DEFINE(GeminiAccount,
    field<&Self::id>("id"),
    field<&Self::label>("label"),
    field<&Self::position>("position"),
    field<&Self::enabled>("enabled"),
    field<&Self::suspended_at_utc>("suspendedAtUtc"),
    field<&Self::suspended_reason>("suspendedReason"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::updated_at_utc>("updatedAtUtc"));

QUILLET_JSON_RECORD_DEFINE(GeminiApiKeyInput,
    field<&Self::label>("label"),
    field<&Self::api_key>("apiKey"));

QUILLET_JSON_RECORD_DEFINE(GeminiAccountInput,
    field<&Self::label>("label"));

QUILLET_JSON_RECORD_DEFINE(GeminiAccountUpdate,
    field<&Self::label>("label"),
    field<&Self::enabled>("enabled"));

std::vector<std::string> gemini_account_ids(const std::vector<GeminiAccount>& accounts) {
  std::vector<std::string> ids;
  ids.reserve(accounts.size());
  for (const GeminiAccount& account : accounts) ids.push_back(account.id);
  return ids;
}

QUILLET_JSON_RECORD_DEFINE(AutomationLane,
    field<&Self::id>("id"),
    field<&Self::account_id>("accountId"),
    field<&Self::account_label>("accountLabel"),
    field<&Self::job_id>("jobId"),
    field<&Self::state>("state"),
    field<&Self::message>("message"));

QUILLET_JSON_RECORD_DEFINE(DestinationRunStatus,
    field<&Self::job_id>("jobId"),
    field<&Self::state>("state"),
    field<&Self::message>("message"));

QUILLET_JSON_RECORD_DEFINE(AutomationRunnerStatus,
    field<&Self::active>("active"),
    field<&Self::mode>("mode"),
    field<&Self::job_id>("jobId"),
    field<&Self::connector_id>("connectorId"),
    field<&Self::connector_version>("connectorVersion"),
    field<&Self::state>("state"),
    field<&Self::message>("message"),
    field<&Self::destination_runs>("destinationRuns"));

QUILLET_JSON_RECORD_DEFINE(AutomationRunnerEvent,
    field<&Self::job_id>("jobId"),
    field<&Self::connector_id>("connectorId"),
    field<&Self::connector_version>("connectorVersion"),
    field<&Self::mode>("mode"),
    field<&Self::payload>("payload"));

}  // namespace quillet
