#pragma once
// Bringing the files of a folder into the catalog: a whole root, one folder of a
// root with its subfolders, or only one folder's direct children. The scan loads
// what the catalog knows of the root, walks the folder, matches moved and renamed
// files to their assets, indexes every media file with its sidecars, saves,
// restores the sidecars found and removes the assets whose files are gone. A file
// whose path is not UTF-8 is counted as walked but never catalogued.
//
// A folder that is missing, or that lies on a drive that is not mounted (its
// mount point left behind as an empty folder), is refused before anything is
// read: a scan of it would otherwise remove every asset of the root.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "platform/mounts.h"
#include "services/services.h"

namespace quillet::catalog::asset_lifecycle {

inline constexpr const char* kCatalogScanProgressEvent = "catalog-scan-progress";

struct FolderIndexResult {
  std::vector<models::Asset> assets;  // one record per logical asset of the scanned folder
  std::uint64_t scanned_files = 0;    // regular files met by the walk, of any extension
  std::uint64_t indexed_files = 0;
  std::uint64_t changed_files = 0;
  std::uint64_t renamed_files = 0;
  std::uint64_t removed_files = 0;
  std::uint64_t foreign_root_files = 0;
  std::vector<std::string> metadata_import_ids;
  std::vector<std::string> technical_probe_ids;
  std::uint64_t ims_props_count = 0;
  std::uint64_t ims_props_imported_count = 0;
  std::vector<std::string> ims_props_errors;
  std::uint64_t quillet_sidecar_count = 0;
  std::uint64_t quillet_sidecar_imported_count = 0;
  std::vector<std::string> quillet_sidecar_errors;
  std::optional<std::string> detected_imstocker_account_id;
  std::uint64_t detected_imstocker_account_count = 0;
};
QUILLET_JSON_RECORD(FolderIndexResult);

struct CatalogScanProgress {
  std::string operation_id;
  std::string root_folder;
  std::string folder;
  std::string phase;  // discovering, indexing, saving, restoring, finalizing
  std::uint64_t completed = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t discovered_files = 0;
  std::optional<std::string> current_file;
};
QUILLET_JSON_RECORD(CatalogScanProgress);

struct ScanRequest {
  std::string root_folder;
  std::string folder;  // the root itself or a folder inside it
  bool recursive = true;
  std::vector<std::string> workspace_roots;
  std::optional<std::string> operation_id;  // progress events only with one
};

struct ScanEnvironment {
  platform::MountTables mounts;
};

// "quillet:pathNotUtf8|<path>: ..." for a root or folder text that is not UTF-8,
// "quillet:folderMissing|<folder>" for a folder that is not there (or not
// mounted); otherwise the first failing phase's error. Work that earlier phases
// committed stays when a later one fails. The folder counts as busy
// (BusyFolders) from the start of the walk to the end of the scan.
Result<FolderIndexResult> scan_catalog_folder(Services& services, const ScanRequest& request,
                                              const ScanEnvironment& env = {});

}  // namespace quillet::catalog::asset_lifecycle
