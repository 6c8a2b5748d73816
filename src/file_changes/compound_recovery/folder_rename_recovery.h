#pragma once
// Renaming a catalog folder changes the disk and the catalog in two steps that
// cannot share one transaction, so the rename records a marker row before it
// touches the disk and deletes it when both are done. A marker still present
// means the rename was interrupted; the disk tells which step it reached. Recovery
// never renames folders: it only finishes or drops the catalog side.

#include <cstddef>
#include <string>
#include <string_view>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"

namespace quillet::file_changes::compound_recovery {

// Makes the transaction id and inserts the marker; the id, or the insert's error.
Result<std::string> record_folder_rename_commit(db::CatalogPool& pool, std::string_view old_path,
                                                std::string_view new_path, bool was_registered_root);

// true: a directory is there; false: nothing is there; else "<path>: <error>" or
// "<path>: expected a directory while recovering folder rename".
Result<bool> probe_rename_folder(const std::string& path);

// The number of markers resolved, or "Folder rename recovery is incomplete: " and
// every row's problem. A marker that cannot be deleted ends the pass with the
// database's error.
Result<std::size_t> pending_folder_rename_recovery_error(db::CatalogPool& pool);

}  // namespace quillet::file_changes::compound_recovery
