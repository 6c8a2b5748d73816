#pragma once
// Rows of the `assets` table: one per catalogued file, keyed by the text id every
// per-asset table points to. Mapping a whole row to an `Asset`, saving a batch with
// the guard against two ids claiming one file, the single and batch reads, and
// deletion with everything that hangs off an asset.
//
// Each function works on the Catalog it is given. Failures are the pool's error
// text or the database's message text; the save's own failures are
// "quillet:dbSaveAsset|...".

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet::db {

// Where the `assets` columns stand in a statement's result, found by name once so
// that a long read maps its rows without looking the names up again. Other
// columns may be present.
class AssetColumns {
 public:
  // "Invalid column name: <name>" for the first `assets` column the result lacks.
  static Result<AssetColumns> of(const Statement& st);
  // The record of the current row; `previewPath` absent and `files` empty. The
  // first column whose read fails fails the row, except the five bookkeeping
  // columns that fall back: `basename_key` to "", `ims_metadata_sets_json` to no
  // names, `ims_marker_count` to 0 (also for a count below 1),
  // `ims_external_conflict` to false and `ims_external_changed_at` to absent.
  Result<models::Asset> map(const Statement& row) const;

 private:
  int col_[28] = {};
};

// One row of a query that selects every column of `assets` (by name).
Result<models::Asset> map_asset_row(const Statement& row);
// Every row of the statement; the first failing step or row fails the whole read.
Result<std::vector<models::Asset>> collect_asset_rows(Statement& st);

// What places a catalogued file and decides its part in a compound asset, as a
// select lists it: id, file name, full path, type, size, basename key and the two
// sidecar paths. Reads that need no more of many rows select these instead of
// every column.
inline constexpr std::string_view kAssetFileColumns =
    "id, filename, full_path, asset_type, file_size, basename_key, ims_props_path, ims_xmp_path";
// One row of a statement that selects kAssetFileColumns first, in that order; the
// other members of the record stay empty.
Result<models::Asset> map_asset_file_row(const Statement& row);
// Every row of such a statement. Fails as collect_asset_rows does.
Result<std::vector<models::Asset>> collect_asset_file_rows(Statement& st);

// All or none of the batch. A full path already held by another id fails with
// "quillet:dbSaveAsset|<path> is already catalogued as asset <id> under root
// <root> (attempted new asset <id> under root <root>)", also between two assets of
// the batch. An existing id is updated in place, keeping its dependent rows.
Status save_asset(Catalog catalog, const std::vector<models::Asset>& assets);
Result<std::optional<models::Asset>> load_asset(Catalog catalog, std::string_view id);
Result<std::optional<models::Asset>> find_asset_by_path(Catalog catalog, std::string_view full_path);
// In the order of the ids; an id without a row is skipped, one given twice
// yields its asset twice.
Result<std::vector<models::Asset>> load_assets_by_ids(Catalog catalog, const std::vector<std::string>& ids);
// The folder compared exactly; ordered by file name, ASCII case folded.
Result<std::vector<models::Asset>> list_assets_in_root(Catalog catalog, std::string_view root_folder);
Result<std::vector<models::Asset>> list_assets_in_folder(Catalog catalog, std::string_view parent_folder);
Result<std::unordered_set<std::string>> list_asset_ids(Catalog catalog);
// All or none; unknown ids are no error. The asset's dependent rows go with it
// (logical identities and job items, which have no foreign key, stay).
Status delete_asset_rows(Catalog catalog, const std::vector<std::string>& ids);

}  // namespace quillet::db
