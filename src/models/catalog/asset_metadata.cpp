#include "models/catalog/asset_metadata.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(AssetMetadata,
    field<&Self::asset_id>("assetId"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"));

QUILLET_JSON_RECORD_DEFINE(CommonMetadataDraft,
    field<&Self::asset_id>("assetId"),
    field<&Self::country>("country"),
    field<&Self::mature>("mature"),
    field<&Self::editorial>("editorial"),
    field<&Self::ai_generated>("aiGenerated"),
    field<&Self::ai_generated_people>("aiGeneratedPeople"),
    field<&Self::looped_video>("loopedVideo"),
    field<&Self::alpha_channel>("alphaChannel"),
    field<&Self::render3d>("render3d"),
    field<&Self::as_illustration>("asIllustration"),
    field<&Self::categories>("categories"),
    field<&Self::date_taken>("dateTaken"));

QUILLET_JSON_RECORD_DEFINE(CommonMetadata,
    field<&Self::country>("country"),
    field<&Self::mature>("mature"),
    field<&Self::editorial>("editorial"),
    field<&Self::ai_generated>("aiGenerated"),
    field<&Self::ai_generated_people>("aiGeneratedPeople"),
    field<&Self::looped_video>("loopedVideo"),
    field<&Self::alpha_channel>("alphaChannel"),
    field<&Self::render3d>("render3d"),
    field<&Self::as_illustration>("asIllustration"),
    field<&Self::categories>("categories"),
    field<&Self::releases>("releases"),
    field<&Self::release>("release"),
    field<&Self::date_taken>("dateTaken"),
    field<&Self::raw_json>("rawJson"));

}  // namespace quillet::models
