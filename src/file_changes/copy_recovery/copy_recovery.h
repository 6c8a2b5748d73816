#pragma once
// Settling the copies that an earlier run left unfinished under the profile's
// copy-recovery folder (the states are described in copy_journal.h): a copy that
// had not staged every file yet is undone (its staging files go), any other is
// finished: its staged files are put in place, each copy in place is catalogued
// once with the metadata of the asset it copies, the rows of copies no longer
// there are dropped, and what killed writers left in the destination folder (the
// copies' sidecar temporaries, staging and restore temporaries) is swept. The
// caller holds the FilesystemMutationLock.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"

namespace quillet {
class Services;
}

namespace quillet::file_changes::copy_recovery {

// The number of transaction folders settled (undone, finished, or removed for lack
// of a journal). One transaction's failure does not stop the others; all failures
// come back together as "Asset copy recovery is incomplete: <text> | <text> ...",
// and a failed transaction keeps its folder, for the next pass to go on from where
// it stopped. A copy-recovery folder that cannot be read at all gives its own error
// without that prefix. The steps on the files are steps of the services' seam.
Result<std::size_t> finish_copy_recovery(Services& services);

// Deletes, in one catalog transaction, the rows of the given paths that are no
// longer on disk; paths still there are left alone. Returns the failure texts.
std::vector<std::string> forget_missing_asset_files(db::CatalogPool& pool,
                                                    const std::vector<std::filesystem::path>& paths);

}  // namespace quillet::file_changes::copy_recovery
