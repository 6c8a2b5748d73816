#pragma once
// Settling the deletes that an earlier run left unfinished under the profile's
// delete-recovery folder (the states are described in delete_journal.h): a delete
// that moved no file yet is rolled back, any other is finished (the remaining files
// to the trash, the marker, the rows, the folder). Files are never taken back out
// of the trash. The caller holds the FilesystemMutationLock.

#include <cstddef>
#include <filesystem>

#include "db/connection/catalog_connection.h"
#include "lib/file_io.h"
#include "lib/result.h"
#include "platform/trash.h"

namespace quillet::file_changes::delete_recovery {

// The number of transaction folders settled (rolled back, finished, or removed for
// lack of a journal). One transaction's failure does not stop the others; all
// failures come back together as "Asset delete recovery is incomplete: <text> |
// <text> ...". A delete-recovery folder that cannot be read at all gives its own
// error without that prefix. The marker and the folders' removal are steps of `io`.
Result<std::size_t> finish_delete_recovery(FileIo& io, const std::filesystem::path& recovery_dir,
                                           db::CatalogPool& pool, const platform::TrashFiles& trash);

}  // namespace quillet::file_changes::delete_recovery
