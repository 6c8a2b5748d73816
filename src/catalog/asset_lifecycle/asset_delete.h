#pragma once
// Deleting catalog assets: every file of each selected compound group goes to the
// trash and the group's rows leave the catalog, under the delete journal (see
// delete_recovery/delete_journal.h), so that a stop at any point is settled by the
// next recovery run. It runs inside the caller's file mutation.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "file_changes/file_mutation.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "platform/trash.h"

namespace quillet::catalog::asset_lifecycle {

struct DeleteAssetsResult {
  std::vector<std::string> deleted_asset_ids;  // per group, in selection order: the id the group keeps
  std::uint64_t deleted_files = 0;             // the files handed to the trash
};
QUILLET_JSON_RECORD(DeleteAssetsResult);

// Errors before the journal is written leave nothing behind: quillet:relocationSelectAsset,
// "Catalog asset no longer exists: <id>", quillet:relocationGroupEmpty, file-check
// and repository texts, quillet:pathNotUtf8 for a file on disk whose path is not
// UTF-8. A trash failure is quillet:deleteTrashFailed|<detail>: when no file moved,
// the journal is removed again and the catalog is unchanged; otherwise the journal
// stays and the next recovery finishes the delete.
Result<DeleteAssetsResult> delete_assets(const file_changes::FileMutation& mutation, db::CatalogPool& pool,
                                         const std::filesystem::path& recovery_dir,
                                         const std::vector<std::string>& asset_ids,
                                         const platform::TrashFiles& trash);

}  // namespace quillet::catalog::asset_lifecycle
