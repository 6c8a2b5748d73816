#pragma once
// Before any command changes catalog files it makes sure no earlier change was
// left half done: the automatic recoveries run in a fixed order (relocations,
// folder renames, deletions, copies, compound metadata writes), and the first that cannot
// finish refuses the command with a text naming it. The guard runs inside
// begin_file_mutation (file_changes/file_mutation.h), under the
// FilesystemMutationLock that the mutation then keeps for its own work, so no
// recovery ever meets a change still in progress.

#include <ostream>

#include "lib/result.h"
#include "services/services.h"

namespace quillet::file_changes::compound_recovery {

// The start-up pass: begins a file mutation and lets it go at once. When the guard
// refuses, writes "Filesystem recovery requires attention: <text>" and a line break
// to `log`. Start-up goes on either way; the next file mutation meets the same
// refusal.
Status run_startup_recovery(Services& services, std::ostream& log);

}  // namespace quillet::file_changes::compound_recovery
