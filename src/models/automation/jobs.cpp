#include "lib/text.h"
#include "models/automation/jobs.h"

#include "lib/errors.h"
#include "lib/json/record.h"

namespace quillet {
Result<std::vector<std::string>> clean_result_keywords(const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  out.reserve(keywords.size());
  for (const std::string& keyword : keywords) {
    // Trimmed by the same Unicode White_Space rule as the settings' word lists; an
    // ill-formed byte decodes as U+FFFD, which is not a control character.
    std::string trimmed = trim_unicode_whitespace(keyword);
    if (trimmed.empty() || has_control_character(trimmed)) return fail_code_only(err::automationResultKeywordsInvalid);
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace quillet

// ----- JSON forms

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(AutomationMetadataResult,
    field<&Self::filename>("filename"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"));

QUILLET_JSON_RECORD_DEFINE(AutomationJobItem,
    field<&Self::id>("id"),
    field<&Self::job_id>("jobId"),
    field<&Self::asset_id>("assetId"),
    field<&Self::file_name>("fileName"),
    field<&Self::asset_type>("assetType"),
    field<&Self::state>("state"),
    field<&Self::identity_token>("identityToken"),
    field<&Self::proxy_path>("proxyPath"),
    field<&Self::result>("result"),
    field<&Self::error>("error"));

QUILLET_JSON_RECORD_DEFINE(AutomationJob,
    field<&Self::id>("id"),
    field<&Self::kind>("kind"),
    field<&Self::connector_id>("connectorId"),
    field<&Self::connector_version>("connectorVersion"),
    field<&Self::state>("state"),
    field<&Self::batch_size>("batchSize"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::updated_at_utc>("updatedAtUtc"),
    field<&Self::error>("error"),
    field<&Self::items>("items"));

QUILLET_JSON_RECORD_DEFINE(AutomationJobSummary,
    field<&Self::id>("id"),
    field<&Self::kind>("kind"),
    field<&Self::connector_id>("connectorId"),
    field<&Self::connector_version>("connectorVersion"),
    field<&Self::state>("state"),
    field<&Self::batch_size>("batchSize"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::updated_at_utc>("updatedAtUtc"),
    field<&Self::error>("error"),
    field<&Self::item_count>("itemCount"),
    field<&Self::ready_item_count>("readyItemCount"),
    field<&Self::validated_item_count>("validatedItemCount"),
    field<&Self::failed_item_count>("failedItemCount"),
    field<&Self::cached_item_count>("cachedItemCount"));

QUILLET_JSON_RECORD_DEFINE(AutomationEvent,
    field<&Self::id>("id"),
    field<&Self::job_id>("jobId"),
    field<&Self::at_utc>("atUtc"),
    field<&Self::level>("level"),
    field<&Self::event_type>("eventType"),
    field<&Self::message>("message"),
    field<&Self::details>("details"));

QUILLET_JSON_RECORD_DEFINE(AutomationCacheStats,
    field<&Self::jobs>("jobs"),
    field<&Self::files>("files"),
    field<&Self::bytes>("bytes"),
    field<&Self::limit_bytes>("limitBytes"));

std::string automation_job_to_json_string(const AutomationJob& job) { return json::to_json(job); }

std::string serialize_automation_job_pretty(const AutomationJob& job) {
  return json::to_json_pretty(job);
}

std::string serialize_automation_metadata_result(const AutomationMetadataResult& result) {
  return json::to_json(result);
}

Result<AutomationMetadataResult> parse_automation_metadata_result_json(std::string_view text) {
  return json::from_text<AutomationMetadataResult>(text);
}

}  // namespace quillet
