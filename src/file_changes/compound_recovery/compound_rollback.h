#pragma once
// Undoing a compound metadata operation from its recovery journal, and the pass
// that resolves every transaction a crash or failed clean-up left behind: a
// transaction whose commit marker exists reached its catalog commit and only its
// folder is removed; one without a marker is rolled back, then removed; a folder
// without `journal.json` never got as far as touching a file and is removed.
//
// The catalog is not part of the rollback: the new metadata and the commit marker
// are written in one catalog transaction, so an uncommitted transaction never
// changed the catalog, and writing the files' old values over it would replace
// committed metadata with whatever the files held.

#include <cstddef>
#include <filesystem>

#include "file_changes/compound_recovery/recovery_journal.h"
#include "lib/result.h"
#include "services/services.h"

namespace quillet::file_changes::compound_recovery {

// Members, byte copies and the `.ims-props` file back as the journal recorded them,
// after clearing a dead ExifTool's temporary file beside each member (one held
// open fails it); the first failing step ends it with its error, leaving the
// folder alone.
Status rollback_compound_transaction(Services& services, const std::filesystem::path& transaction_dir,
                                     const RecoveryJournal& journal);

// Reads the journal, rolls it back and removes the folder.
Status rollback_compound_journal_at(Services& services, const std::filesystem::path& transaction_dir);

// The number of transactions resolved, or "Compound metadata recovery is
// incomplete: <issues>" with every unresolved transaction's problem. The commit
// markers are cleared only after a pass that left nothing behind.
Result<std::size_t> recover_pending_compound_transactions(Services& services);

}  // namespace quillet::file_changes::compound_recovery
