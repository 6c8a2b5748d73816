#pragma once
// The text and common metadata in force on many assets, read in one pass over the
// committed rows, the primary metadata set and both kinds of draft: for reads that
// walk a whole selection, such as metadata sheet exports.

#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"

namespace quillet::db {

struct EffectiveMetadataRow {
  // As load_effective_metadata_many gives it: the draft, else the committed record
  // (or that of the primary metadata set), else the empty record of the id.
  models::AssetMetadata metadata;
  // As load_effective_common_metadata_many gives it, and the empty record for an
  // asset that has neither row.
  models::CommonMetadata common;
};

// One row per given id, in order. Fails where those two reads fail (a committed
// keyword list that does not read, a column of the wrong type).
Result<std::vector<EffectiveMetadataRow>> load_effective_metadata_rows(Catalog catalog,
                                                                       const std::vector<std::string>& asset_ids);

}  // namespace quillet::db
