/*
 * Maps a tag, its group and the list of groups to JSON keys, nested in that order: the answer
 * holds groups and a group holds tags.
 */
#include "models/metadata/metadata_tag_results.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(MetadataTag,
    field<&Self::name>("name"),
    field<&Self::value>("value"),
    field<&Self::binary>("binary"));

QUILLET_JSON_RECORD_DEFINE(MetadataTagGroup,
    field<&Self::name>("name"),
    field<&Self::tags>("tags"));

QUILLET_JSON_RECORD_DEFINE(MetadataTagGroups,
    field<&Self::total_count, json::Usize>("totalCount"),
    field<&Self::groups>("groups"));

}  // namespace quillet::models
