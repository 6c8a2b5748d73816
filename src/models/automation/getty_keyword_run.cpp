#include "models/automation/getty_keyword_run.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(GettyKeywordRunItem,
    field<&Self::asset_id>("assetId"),
    field<&Self::file_name>("fileName"),
    field<&Self::asset_type>("assetType"),
    field<&Self::state>("state"),
    field<&Self::error>("error"),
    field<&Self::title>("title"),
    field<&Self::before_keywords>("beforeKeywords"),
    field<&Self::keywords1_count>("keywords1Count"),
    field<&Self::keywords2_count>("keywords2Count"),
    field<&Self::heading_count>("headingCount"),
    field<&Self::candidate_count>("candidateCount"),
    field<&Self::valid_keywords>("validKeywords"),
    field<&Self::selected_keywords>("selectedKeywords"),
    field<&Self::final_keywords>("finalKeywords"),
    field<&Self::removed_keywords>("removedKeywords"),
    field<&Self::note>("note"));

QUILLET_JSON_RECORD_DEFINE(GettyKeywordRun,
    field<&Self::id>("id"),
    field<&Self::state>("state"),
    field<&Self::transport>("transport"),
    field<&Self::source_connector_id>("sourceConnectorId"),
    field<&Self::source_connector_version>("sourceConnectorVersion"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::updated_at_utc>("updatedAtUtc"),
    field<&Self::error>("error"),
    field<&Self::items>("items"),
    field<&Self::events>("events"),
    field<&Self::input_tokens>("inputTokens"),
    field<&Self::output_tokens>("outputTokens"));

QUILLET_JSON_RECORD_DEFINE(GettyKeywordRunRequest,
    field<&Self::asset_ids>("assetIds"),
    field<&Self::transport>("transport"),
    field<&Self::ai_settings>("aiSettings").defaulted());

}  // namespace quillet
