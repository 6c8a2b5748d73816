#pragma once
// Small read-only questions over the metadata and draft tables: whether an asset
// has drafts, which assets have committed text, every asset with any draft, file
// names by id, the asset count with the committed keywords revision, and every
// committed keyword list.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/repository/metadata/committed.h"
#include "db/connection/catalog_connection.h"
#include "lib/result.h"

namespace quillet::db {

// True when the asset has a text, common-field or metadata-set draft.
Result<bool> count_asset_drafts(Catalog catalog, std::string_view asset_id);
// The given ids that have an `asset_metadata` row.
Result<std::unordered_set<std::string>> has_asset_metadata(Catalog catalog, const std::vector<std::string>& asset_ids);
// The assets of the root (compared exactly as stored) that have committed text.
Result<std::unordered_set<std::string>> list_root_ids_with_metadata(Catalog catalog, std::string_view root_folder);
// Every asset with any kind of draft, once, in ascending byte order.
Result<std::vector<std::string>> list_metadata_drafts(Catalog catalog);
// Asset id -> file name, for the ids in the catalog.
Result<std::unordered_map<std::string, std::string>> list_asset_filenames(Catalog catalog,
                                                                          const std::vector<std::string>& asset_ids);

struct AssetCount {
  std::uint64_t keywords_revision = 0;
  std::int64_t assets = 0;
};
Result<AssetCount> count_assets(Catalog catalog, const CommittedKeywordsRevision& revision);

// Calls `each` with (asset id, keywords) for every stored list that reads as an
// array of texts, in the table's order; the others are left out. The texts are
// valid only during the call: nothing is copied, so reading every list of a large
// catalog costs no allocation per keyword.
using KeywordListVisitor = std::function<void(std::string_view asset_id, std::span<const std::string_view> keywords)>;
Status for_each_keyword_list(Catalog catalog, const KeywordListVisitor& each);

}  // namespace quillet::db
