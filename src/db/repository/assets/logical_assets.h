#pragma once
// Logical assets from asset ids: a selection names files, the commands act on the
// groups of files that share a basename key. Resolving any member's id gives the
// group's primary record with the member files attached.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet::db {

// One record per logical asset touched by the ids, in the order in which the ids
// first name one of its members; its id is the primary's, which need not be the
// id asked for. The primary is the one the key's most recently set identity names
// (whatever its root), else the member ranking's choice. An asset without a
// basename key stands alone. Ids without a row are skipped. Read in one
// transaction; an empty list takes no connection.
Result<std::vector<models::Asset>> load_assets_with_members(Catalog catalog, const std::vector<std::string>& ids);
// The same records with only what places their files (db::kAssetFileColumns of each
// member, the combined `files` and `previewPath`); the rest stays empty. For reads
// of many assets that need no more, such as metadata sheet exports.
Result<std::vector<models::Asset>> load_asset_files_with_members(Catalog catalog,
                                                                 const std::vector<std::string>& ids);

// The plain rows with exactly this basename key, by file name (ASCII case folded).
Result<std::vector<models::Asset>> list_assets_by_basename(Catalog catalog, std::string_view basename_key);

// The assets of a job in the order asked for, taken out of the loaded records by
// id: an id that has no record there (a member that is not its group's primary, an
// id asked for twice) fails with "quillet:assetNotInCatalog". Records not asked
// for are dropped.
Result<std::vector<models::Asset>> take_requested_assets(std::unordered_map<std::string, models::Asset> loaded,
                                                         const std::vector<std::string>& requested_ids);

}  // namespace quillet::db
