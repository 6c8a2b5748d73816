#pragma once
// What the user currently sees of a list of assets' metadata, in one batch: the
// effective title, description and keywords (a draft over the committed record)
// with the keyword count and the eight content flags of the effective common
// metadata.

#include <cstdint>
#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet::catalog::catalog_browse {

struct CatalogMetadataEntry {
  std::string asset_id;
  std::string title;
  std::string description;
  std::vector<std::string> keywords;
  std::uint64_t keyword_count = 0;
  models::ContentTraits content_traits;  // all unset without common metadata

  bool operator==(const CatalogMetadataEntry&) const = default;
};
QUILLET_JSON_RECORD(CatalogMetadataEntry);

// One entry per distinct id, in order of first appearance, whether or not the
// asset has metadata or is in the catalog at all. Two batched reads; an empty
// list reads nothing.
Result<std::vector<CatalogMetadataEntry>> load_catalog_metadata(db::CatalogPool& pool,
                                                                const std::vector<std::string>& asset_ids);

}  // namespace quillet::catalog::catalog_browse
