#pragma once
// Copying catalog assets into a chosen folder under templated names, all or
// nothing: every file of each selected compound group (never its sidecars) is
// copied to a hidden staging name in the destination, then renamed into place;
// the copy of each group's primary file is catalogued and takes over the source's
// metadata through its own sidecar. Any failure removes what the call created,
// catalog rows of copies included. A stop is settled by the next file change from
// the copy's journal (file_changes/copy_recovery): before every file is staged it
// takes the staging files back, after it finishes the copy. It runs inside the
// caller's file mutation.
//
// Also the small file helpers that copying and deleting share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "file_changes/file_mutation.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/requests.h"
#include "services/services.h"

namespace quillet::catalog::asset_lifecycle {

struct CopyAssetsResult {
  std::vector<models::Asset> assets;  // the catalogued copies, in request order
  std::uint64_t copied_files = 0;     // every file copied (sidecars are never copied)
};
QUILLET_JSON_RECORD(CopyAssetsResult);

// Errors: quillet:relocationSelectAsset, relocationTemplateEmpty,
// relocationDestinationNotFolder|<folder>, relocationDuplicateAsset,
// relocationGroupEmpty, relocationNoFiles, filenameEmpty/Invalid/Reserved (the
// formatted name), relocationDestinationExists|<path>, copyFailed|<detail>; plain
// "Catalog asset no longer exists: <id>", "Owned file has no extension: <path>",
// "Copy indexing failed: ...", "Copy sidecar projection failed: ...".
Result<CopyAssetsResult> copy_assets(const file_changes::FileMutation& mutation, Services& services,
                                     const models::CopyAssetsRequest& request);

// Removes each path as a file, in order, never stopping: a path already gone counts
// as removed; each other failure gives "<path>: <system error text>".
std::vector<std::string> remove_files_collect_errors(std::vector<std::filesystem::path> paths);

// True for a regular file, false for nothing there (links are not followed).
// Errors: "Expected a file but found another filesystem object: <path>" for a
// folder, link or other object; "<path>: <system error text>" for a failed check.
Result<bool> existing_file_status(const std::filesystem::path& path);

}  // namespace quillet::catalog::asset_lifecycle
