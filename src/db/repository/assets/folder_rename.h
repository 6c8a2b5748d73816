#pragma once
// A folder's new name in the catalog: every catalogued file at or below the
// folder gets its new path, parent folder, basename key and (when the root lies
// inside the folder) root, and the ImStocker side files and logical identities
// follow. The marker rows make the rename crash-safe: one is written before the
// folder is renamed on disk and deleted after the catalog update committed.
//
// Paths keep their letter case: renaming /x/Trip never touches /x/TRIP.

#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"

namespace quillet::db {

struct FolderRenameCommit {
  std::string transaction_id;
  std::string old_path;
  std::string new_path;
  bool was_registered_root = false;

  bool operator==(const FolderRenameCommit&) const = default;
};

// Columns: transaction_id, old_path, new_path, was_registered_root.
Result<FolderRenameCommit> map_folder_rename_commit_row(const Statement& row);

// In one transaction; the ids of the rewritten assets. A rewritten path or moved
// identity that another row holds fails the whole rename with the database's
// constraint text. With `is_registered_root` every remaining row whose root is
// exactly the old folder text is moved to the new one too. An old folder that is
// empty or only "/" is refused with "quillet:folderPrefixEmpty" before anything
// is read. Running a finished rename again finds nothing to change.
Result<std::vector<std::string>> rename_folder_in_catalog(Catalog catalog, std::string_view old_folder,
                                                          std::string_view new_folder, bool is_registered_root);

// A second marker with one transaction id fails with the constraint text.
Status insert_folder_rename_commit(Catalog catalog, std::string_view transaction_id, std::string_view old_path,
                                   std::string_view new_path, bool was_registered_root);
Result<std::vector<FolderRenameCommit>> list_folder_rename_commits(Catalog catalog);
// A missing marker is no error.
Status delete_folder_rename_commit(Catalog catalog, std::string_view transaction_id);

}  // namespace quillet::db
