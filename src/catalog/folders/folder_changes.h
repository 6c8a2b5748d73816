#pragma once
// Creating and renaming folders under the catalog's roots. Both run inside a file
// mutation before they touch the disk, so they never overlap another file change
// or leave one half done behind them.
//
// A rename changes the disk and the catalog, which cannot share one transaction: a
// marker row is written before the folder moves and removed once the catalog
// follows, so the recovery guard settles a rename cut short at the next start or
// file change.

#include <string>
#include <string_view>
#include <vector>

#include "file_changes/file_mutation.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "services/services.h"

namespace quillet::catalog::folders {

struct FolderRenameResult {
  std::string old_path;  // as given
  std::string new_path;  // the parent of old_path joined with the new name
  std::vector<std::string> updated_asset_ids;
  bool was_registered_root = false;
};
QUILLET_JSON_RECORD(FolderRenameResult);

// The new folder `name` in `parent`, inside the caller's file mutation (whose
// guard answers first); returns its path. Errors, in the order they are checked:
// the file-name rule's codes, "Parent folder <parent> is unavailable: <error>",
// "folderNotFound|<parent>", "folderAlreadyExists|<target>",
// "folderCreateFailed|<target>: <error>".
Result<std::string> create_subfolder(const file_changes::FileMutation& mutation, std::string_view parent,
                                     std::string_view name);

// Gives the folder `full_path` the name `new_name` in the same parent and moves the
// catalog's paths (and, for a registered root, the root) with it. Errors, in order:
// the file-name rule's codes; "folderBusyIndexing|<fullPath>" while a scan covers the
// folder, asked before beginning its file mutation and again inside it; the
// recovery guard's text; "Folder <fullPath> is unavailable: <error>"; "folderNotFound|<fullPath>";
// "folderRenameFailed|the folder has no parent"; "folderAlreadyExists|<target>";
// "folderRenameFailed|<fullPath>: <error>" when the disk rename fails (nothing
// changed); "folderRenameFailed|<catalog error>" when the catalog update fails (the
// folder keeps its new name and the marker stays for recovery).
Result<FolderRenameResult> rename_folder(Services& services, std::string_view full_path, std::string_view new_name);

}  // namespace quillet::catalog::folders
