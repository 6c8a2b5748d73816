#include "models/automation/motion_array_run.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(MotionArrayRunItem,
    field<&Self::asset_id>("assetId"),
    field<&Self::file_name>("fileName"),
    field<&Self::asset_type>("assetType"),
    field<&Self::state>("state"),
    field<&Self::error>("error"),
    field<&Self::before_title>("beforeTitle"),
    field<&Self::before_keywords>("beforeKeywords"),
    field<&Self::final_title>("finalTitle"),
    field<&Self::final_keywords>("finalKeywords"),
    field<&Self::removed_keywords>("removedKeywords"),
    field<&Self::title_shortened>("titleShortened"),
    field<&Self::note>("note"));

QUILLET_JSON_RECORD_DEFINE(MotionArrayRun,
    field<&Self::id>("id"),
    field<&Self::state>("state"),
    field<&Self::transport>("transport"),
    field<&Self::keyword_limit>("keywordLimit"),
    field<&Self::title_limit>("titleLimit"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::updated_at_utc>("updatedAtUtc"),
    field<&Self::error>("error"),
    field<&Self::items>("items"),
    field<&Self::events>("events"),
    field<&Self::input_tokens>("inputTokens"),
    field<&Self::output_tokens>("outputTokens"));

std::string motionarray_run_to_json(const std::optional<MotionArrayRun>& run) {
  return json::to_json(run);
}

}  // namespace quillet
