#pragma once
// Planning a move or rename of catalog assets: every selected compound asset gets
// one entry with the moves of all files it owns; the entries join into one plan.
// Reads the catalog and the disk, changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/requests.h"
#include "file_changes/relocation_recovery/relocation_staging.h"

namespace quillet::file_changes::relocation {

struct RelocateAssetRequest {
  std::string asset_id;
  std::string destination_folder;
  std::string basename;
};
QUILLET_JSON_RECORD(RelocateAssetRequest);

struct RenameAssetItem {
  std::string asset_id;
  std::string basename;
};
QUILLET_JSON_RECORD(RenameAssetItem);

struct RenameAssetsRequest {
  std::vector<RenameAssetItem> items;
};
QUILLET_JSON_RECORD(RenameAssetsRequest);

// One planned compound asset.
struct RelocationEntry {
  models::Asset primary;               // before the move
  std::vector<models::Asset> members;  // every row of its basename key
  std::string logical_asset_id;
  std::string basename_key;  // before the move
  relocation_recovery::RelocationPlan plan;  // this asset alone; may have no move
};

struct RelocationPreviewRow {
  std::string asset_id;
  std::string logical_file_name;
  std::string source;
  std::string destination;
};
QUILLET_JSON_RECORD(RelocationPreviewRow);

struct RelocationPreview {
  std::uint64_t asset_count = 0;
  std::uint64_t moved_file_count = 0;
  std::uint64_t unchanged_asset_count = 0;
  std::vector<RelocationPreviewRow> rows;
  std::vector<std::string> errors;
};
QUILLET_JSON_RECORD(RelocationPreview);

// The compound group of a selected asset: every row of its basename key, the id
// the group keeps (its logical identity, else the selected id) and the record
// built on its primary member. None when `seen_keys` already holds the key (an
// earlier selection took the group); the key is added otherwise. Errors: "Catalog
// asset no longer exists: <id>", quillet:relocationGroupEmpty, the repository's.
struct SelectedGroup {
  models::Asset primary;
  std::vector<models::Asset> members;
  std::string logical_asset_id;
  std::string basename_key;
};
Result<std::optional<SelectedGroup>> load_compound_group(db::CatalogPool& pool, const std::string& asset_id,
                                                         std::unordered_set<std::string>& seen_keys);

// "{name}" becomes `name`, then "{n}" the 1-based position, zero-padded to the
// digits of `count`.
std::string format_relocation_name(std::string_view name_template, std::string_view name, std::size_t index,
                                   std::size_t count);

Result<std::vector<RelocationEntry>> plan_relocation_moves(db::CatalogPool& pool,
                                                           const models::RelocateAssetsRequest& request);
Result<std::vector<RelocationEntry>> collect_relocation_selection(db::CatalogPool& pool,
                                                                  const std::vector<RenameAssetItem>& items);

// One plan with a new transaction id holding the moves of all entries in order;
// refuses two moves that share a source or a destination.
Result<relocation_recovery::RelocationPlan> check_relocation_target_conflicts(
    const std::vector<RelocationEntry>& entries);

// Relocation path key of each move's source -> destination text; a later move wins.
using RelocationKeyMap = std::unordered_map<std::string, std::string>;
RelocationKeyMap collect_relocation_key_map(const std::vector<relocation_recovery::RelocationMove>& moves);
std::string remap_relocated_path(std::string_view path, const RelocationKeyMap& map);

// The registered catalog root holding `folder`, or the folder text itself.
Result<std::string> catalog_root_of_folder(db::CatalogPool& pool, std::string_view folder);

// Never fails on a planning problem: it is reported in `errors`.
RelocationPreview preview_relocate_assets(db::CatalogPool& pool, const models::RelocateAssetsRequest& request);

}  // namespace quillet::file_changes::relocation
