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
#include <string>
#include <unordered_set>
#include <vector>

#include "file_changes/compound_recovery/recovery_journal.h"
#include "lib/result.h"
#include "services/services.h"

namespace quillet::file_changes::compound_recovery {

// A transaction folder and the journal read from it.
struct JournalAt {
  std::filesystem::path transaction_dir;
  RecoveryJournal journal;
};

// Each rollback's outcome, in the order given: the members it left (below), or
// its error.
using RollbackOutcomes = std::vector<Result<std::vector<std::string>>>;

// Members, byte copies and the `.ims-props` file back as each journal recorded
// them, but for the members in `untouched` (by id), which the rolled-back write
// never reached (ExifTool refused them and left them as they were): those are left
// alone. Under media::exiftool::ExifToolWriteLock over the members' folders from
// the look at their temporary files to the last ExifTool run: a dead ExifTool's
// temporary file beside a member is cleared first; a member whose temporary file
// must stay (another writer's, perhaps, or the last copy of a member gone) is left
// as it is, as one another writer changed (below). The first failing step of a
// transaction ends it with its error, leaving its folder alone. Each transaction
// has its own outcome.
//
// Only what this operation changed goes back. A member that now holds neither its
// previous values, nor the operation's targets, nor nothing at all (a strip between
// erasing and writing back), compared as a write's read-back is, was written by
// another program or another instance of this one meanwhile: it is left as it is,
// and so is the asset's `.ims-props` file. So is a member that is no longer a
// regular file at its path (looked at without following links: deleted, or
// replaced by a folder or a link) while its folder can be listed; one whose
// folder cannot be listed (an unplugged disk, a lost mount) fails its rollback,
// which a later pass tries again. Each such member is given back as
// `metadataChangedElsewhere|<path>`, in member order; the rollback has still
// succeeded. The check and the rewrite of each member are one ExifTool step
// (media::exiftool::restore_embedded_metadata_guarded); a member restored from a
// backup copy is checked just before.
//
// A byte copy's bytes go back only over the file the copy was made of or what the
// operation's own writes left there, by the identities its journal recorded
// (ExactFileBackup), and only while that file is still there when the copy is
// about to take its place. Another file at the path, or the file changed in place,
// is left and named as above. So is a file the journal does not know once the
// operation wrote no more, or once ExifTool was cut while writing it (its
// temporary file beside it). Where a write may have been cut before the operation
// noted what it left, or the file is of a recorded size and time on another inode,
// the member's metadata alone decides, as for a journal that recorded no identity;
// a file that already holds the copy's bytes takes them again. A restore gives
// the file the mode its copy recorded, narrowed to the one the file has at the
// restore.
//
// The transactions whose members only need their fields rewritten go through
// ExifTool together: one read of all their members, one guarded write, one read
// back, however many there are. When that run fails as a whole, whatever the
// reason (its error, a signal that ended it, an answer that does not read, an exit
// status with a line that names no file), each transaction it did not verify goes
// alone, so that only one whose own rewrite fails keeps its error.
RollbackOutcomes rollback_compound_transactions(Services& services, const std::vector<JournalAt>& transactions,
                                                const std::unordered_set<std::string>& untouched = {});

// Reads each journal, rolls them back together and removes the folder of each
// that succeeded; the members left as rollback_compound_transactions gives them.
RollbackOutcomes rollback_compound_journals_at(Services& services,
                                               const std::vector<std::filesystem::path>& transaction_dirs,
                                               const std::unordered_set<std::string>& untouched = {});
// The same for one folder.
Result<std::vector<std::string>> rollback_compound_journal_at(Services& services,
                                                              const std::filesystem::path& transaction_dir);

// The number of transactions resolved, or "Compound metadata recovery is
// incomplete: <issues>" with every unresolved transaction's problem. The commit
// markers are cleared only after a pass that left nothing behind. A member a
// rollback left because another writer changed it is written to standard error as
// "<logicalFileName>: quillet:metadataChangedElsewhere|<path>". Its rollbacks go
// together, as rollback_compound_transactions does them.
Result<std::size_t> recover_pending_compound_transactions(Services& services);

}  // namespace quillet::file_changes::compound_recovery
