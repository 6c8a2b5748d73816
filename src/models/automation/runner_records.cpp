#include "models/automation/runner_records.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(GeminiApiKey,
    field<&Self::id>("id"),
    field<&Self::label>("label"),
    field<&Self::sortOrder>("sortOrder"),
    field<&Self::enabled>("enabled"),
    field<&Self::state>("state"),
    field<&Self::cooldownUntilUtc>("cooldownUntilUtc"),
    field<&Self::lastCheckedAtUtc>("lastCheckedAtUtc"),
    field<&Self::lastError>("lastError"));

QUILLET_JSON_RECORD_DEFINE(GeminiAccount,
    field<&Self::id>("id"),
    field<&Self::label>("label"),
    field<&Self::position>("position"),
    field<&Self::enabled>("enabled"),
    field<&Self::suspendedAtUtc>("suspendedAtUtc"),
    field<&Self::suspendedReason>("suspendedReason"),
    field<&Self::createdAtUtc>("createdAtUtc"),
    field<&Self::updatedAtUtc>("updatedAtUtc"));

QUILLET_JSON_RECORD_DEFINE(AutomationLane,
    field<&Self::id>("id"),
    field<&Self::accountId>("accountId"),
    field<&Self::accountLabel>("accountLabel"),
    field<&Self::jobId>("jobId"),
    field<&Self::state>("state"),
    field<&Self::message>("message"));

QUILLET_JSON_RECORD_DEFINE(DestinationRunStatus,
    field<&Self::jobId>("jobId"),
    field<&Self::state>("state"),
    field<&Self::message>("message"));

QUILLET_JSON_RECORD_DEFINE(AutomationRunnerStatus,
    field<&Self::active>("active"),
    field<&Self::mode>("mode"),
    field<&Self::jobId>("jobId"),
    field<&Self::connectorId>("connectorId"),
    field<&Self::connectorVersion>("connectorVersion"),
    field<&Self::state>("state"),
    field<&Self::message>("message"),
    field<&Self::destinationRuns>("destinationRuns"));

QUILLET_JSON_RECORD_DEFINE(AutomationRunnerEvent,
    field<&Self::jobId>("jobId"),
    field<&Self::connectorId>("connectorId"),
    field<&Self::connectorVersion>("connectorVersion"),
    field<&Self::mode>("mode"),
    field<&Self::payload>("payload"));

}  // namespace quillet
