#pragma once
// Before any command changes catalog files it makes sure no earlier change was
// left half done: the automatic recoveries run in a fixed order (relocations,
// folder renames, deletions, compound metadata writes), and the first that cannot
// finish refuses the command with a text naming it. The caller holds the
// FilesystemMutationLock for the guard and its own work, so no recovery ever meets
// a change still in progress.

#include <ostream>

#include "lib/result.h"
#include "services/services.h"

namespace quillet::file_changes::compound_recovery {

// Call with the services' FilesystemMutationLock held. The error is plain text
// ("Filesystem mutation is blocked by <kind> recovery: <its error>"), passed on by
// the callers unchanged.
Status ensure_no_pending_recovery(Services& services);

// The start-up pass: takes the lock, runs the guard and, when it refuses, writes
// "Filesystem recovery requires attention: <text>" and a line break to `log`. Start-up
// goes on either way; the next guarded command meets the same refusal.
Status run_startup_recovery(Services& services, std::ostream& log);

}  // namespace quillet::file_changes::compound_recovery
