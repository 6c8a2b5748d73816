/*
 * Ties the asset type's values and the metadata record's fields to the JSON names under which they
 * are read and written.
 */
#include "models/automation/catalog_stand_ins.h"

#include "lib/json/record.h"

namespace quillet::stand_in {

QUILLET_JSON_ENUM_DEFINE(AssetType,
    {Unknown, "unknown"}, {Image, "image"}, {Video, "video"}, {Vector, "vector"});

QUILLET_JSON_RECORD_DEFINE(AssetMetadata,
    field<&Self::assetId>("assetId"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"));

}  // namespace quillet::stand_in
