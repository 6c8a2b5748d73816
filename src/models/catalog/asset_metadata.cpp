#include "models/catalog/asset_metadata.h"

#include "lib/json/record.h"

namespace quillet::models {

#define QUILLET_COMMON_FLAG_FIELD(member, json_key, db_column) field<&Self::member>(json_key),

QUILLET_JSON_RECORD_DEFINE(AssetMetadata,
    field<&Self::asset_id>("assetId"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"));

QUILLET_JSON_RECORD_DEFINE(CommonMetadataDraft,
    field<&Self::asset_id>("assetId"),
    field<&Self::country>("country"),
    QUILLET_COMMON_FLAGS(QUILLET_COMMON_FLAG_FIELD)
    field<&Self::categories>("categories"),
    field<&Self::date_taken>("dateTaken"));

QUILLET_JSON_RECORD_DEFINE(CommonMetadata,
    field<&Self::country>("country"),
    QUILLET_COMMON_FLAGS(QUILLET_COMMON_FLAG_FIELD)
    field<&Self::categories>("categories"),
    field<&Self::releases>("releases"),
    field<&Self::release>("release"),
    field<&Self::date_taken>("dateTaken"),
    field<&Self::raw_json>("rawJson"));

#undef QUILLET_COMMON_FLAG_FIELD

}  // namespace quillet::models
