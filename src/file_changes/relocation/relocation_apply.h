#pragma once
// Carrying out planned relocations: journal first, files through their staging
// names second, the catalog with its commit marker third, then the journal and the
// marker removed. A failure before the commit puts the files back.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "file_changes/file_mutation.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "file_changes/relocation/relocation_planning.h"

namespace quillet::file_changes::relocation {

struct RelocateAssetsResult {
  std::vector<models::Asset> assets;  // one per entry, after the move
  std::uint64_t moved_files = 0;
};
QUILLET_JSON_RECORD(RelocateAssetsResult);

struct RelocateAssetResult {
  models::Asset asset;
  std::uint64_t moved_files = 0;
};
QUILLET_JSON_RECORD(RelocateAssetResult);

// Both run inside the caller's file mutation.
Result<RelocateAssetsResult> apply_relocation_batch(const FileMutation& mutation, db::CatalogPool& pool,
                                                    const std::filesystem::path& recovery_root,
                                                    std::vector<RelocationEntry> entries);
Result<RelocateAssetResult> relocate_single_asset(const FileMutation& mutation, db::CatalogPool& pool,
                                                  const std::filesystem::path& recovery_root,
                                                  const RelocateAssetRequest& request);

}  // namespace quillet::file_changes::relocation
