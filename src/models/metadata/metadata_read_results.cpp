/*
 * Binds the members of three result records to their camelCase JSON keys, so each key is spelled
 * here and not in the header, and a member added to one of the structs needs its own entry in the
 * table.
 */
#include "models/metadata/metadata_read_results.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(EmbeddedMetadata,
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"),
    field<&Self::captured_at_utc>("capturedAtUtc"));

QUILLET_JSON_RECORD_DEFINE(FileMetadataImportResult,
    field<&Self::processed_count>("processedCount"),
    field<&Self::imported_count>("importedCount"),
    field<&Self::errors>("errors"),
    field<&Self::captured_dates>("capturedDates"));

QUILLET_JSON_RECORD_DEFINE(CompoundMemberState,
    field<&Self::asset_id>("assetId"),
    field<&Self::member_count>("memberCount"),
    field<&Self::divergent_members>("divergentMembers"),
    field<&Self::source>("source"));

}  // namespace quillet::models
