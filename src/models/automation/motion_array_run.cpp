#include "models/automation/motion_array_run.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(MotionArrayRunItem,
    field<&Self::assetId>("assetId"),
    field<&Self::fileName>("fileName"),
    field<&Self::assetType>("assetType"),
    field<&Self::state>("state"),
    field<&Self::error>("error"),
    field<&Self::beforeTitle>("beforeTitle"),
    field<&Self::beforeKeywords>("beforeKeywords"),
    field<&Self::finalTitle>("finalTitle"),
    field<&Self::finalKeywords>("finalKeywords"),
    field<&Self::removedKeywords>("removedKeywords"),
    field<&Self::titleShortened>("titleShortened"),
    field<&Self::note>("note"));

QUILLET_JSON_RECORD_DEFINE(MotionArrayRun,
    field<&Self::id>("id"),
    field<&Self::state>("state"),
    field<&Self::transport>("transport"),
    field<&Self::keywordLimit>("keywordLimit"),
    field<&Self::titleLimit>("titleLimit"),
    field<&Self::createdAtUtc>("createdAtUtc"),
    field<&Self::updatedAtUtc>("updatedAtUtc"),
    field<&Self::error>("error"),
    field<&Self::items>("items"),
    field<&Self::events>("events"),
    field<&Self::inputTokens>("inputTokens"),
    field<&Self::outputTokens>("outputTokens"));

std::string motionarray_run_to_json(const std::optional<MotionArrayRun>& run) {
  return json::to_json(run);
}

}  // namespace quillet
