#pragma once
// Narrow operations on `assets`: two batch updates of single fields after files
// were written or read, lookups that return one column or a filtered set of rows,
// and the move of a stored path from one folder to another.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet::db {

struct AssetSizeUpdate {
  std::string asset_id;
  std::int64_t file_size = 0;
  std::string modified_at_utc;
};

struct AssetCapturedAtUpdate {
  std::string asset_id;
  std::optional<std::string> captured_at_utc;  // absent clears the column
};

// Each batch all or nothing; ids without a row change nothing; an empty batch
// takes no connection.
Status update_asset_size_and_mtime(Catalog catalog, const std::vector<AssetSizeUpdate>& updates);
Status set_asset_captured_at(Catalog catalog, const std::vector<AssetCapturedAtUpdate>& updates);

Result<std::optional<std::string>> find_root_of_path(Catalog catalog, std::string_view full_path);
// The first asset carrying this ImStocker id (the id is neither unique nor indexed).
Result<std::optional<std::string>> find_asset_by_imstocker_id(Catalog catalog, std::string_view imstocker_id);
// Distinct root texts, compared byte for byte, in no defined order.
Result<std::vector<std::string>> list_root_folders(Catalog catalog);
// The catalogued files of this type and byte size that have a sidecar state,
// ordered by full path byte for byte: the candidates of the copy-history check.
Result<std::vector<models::Asset>> find_sidecar_assets_by_size(Catalog catalog, std::int64_t file_size,
                                                               models::AssetType type);

// `path` moved from under `old_folder` to under `new_folder`: a path at or below
// the old folder (byte for byte, letter case kept, at a "/" boundary) becomes the
// new folder without trailing "/" followed by the rest of the path; any other path
// comes back unchanged. An old folder that is empty or only "/" would match every
// path and is refused with "quillet:folderPrefixEmpty".
Result<std::string> rebase_path_prefix(std::string_view path, std::string_view old_folder,
                                       std::string_view new_folder);

}  // namespace quillet::db
