/*
 * Puts the recoveries behind one gate that begin_file_mutation passes through before it hands out
 * a FileMutation. The first recovery that fails becomes a refusal carrying its kind and error
 * text; what a step returns on success is dropped. The start-up pass goes through the same gate
 * and so runs the same steps.
 */
#include "file_changes/compound_recovery/recovery_guard.h"

#include <cstddef>
#include <string>

#include "file_changes/compound_recovery/compound_rollback.h"
#include "file_changes/compound_recovery/folder_rename_recovery.h"
#include "file_changes/copy_recovery/copy_recovery.h"
#include "file_changes/delete_recovery/delete_recovery.h"
#include "file_changes/file_mutation.h"
#include "services/filesystem_mutation_lock.h"
#include "platform/trash.h"
#include "file_changes/relocation_recovery/relocation_recovery.h"

namespace quillet::file_changes::compound_recovery {

namespace {

Result<std::size_t> delete_recovery_step(Services& services) {
  return file_changes::delete_recovery::finish_delete_recovery(
      services.file_io(), services.profile().delete_recovery_dir(), services.catalog(), platform::move_to_trash);
}

Status blocked(std::string_view kind, const std::string& error) {
  return fail("Filesystem mutation is blocked by " + std::string(kind) + " recovery: " + error);
}

// Call with the services' FilesystemMutationLock held.
Status ensure_no_pending_recovery(Services& services) {
  // A step runs only if those before it succeeded. An ambiguous folder-rename marker, for example,
  // stops the pass before deletions, copies and metadata are looked at.
  if (auto r = file_changes::relocation_recovery::recover_interrupted_relocations(services); !r) return blocked("relocation", r.error());
  if (auto r = pending_folder_rename_recovery_error(services.catalog()); !r)
    return blocked("folder-rename", r.error());
  if (auto r = delete_recovery_step(services); !r) return blocked("delete", r.error());
  if (auto r = file_changes::copy_recovery::finish_copy_recovery(services); !r) return blocked("copy", r.error());
  if (auto r = recover_pending_compound_transactions(services); !r) return blocked("metadata", r.error());
  return ok_status();
}

}  // namespace

Status run_startup_recovery(Services& services, std::ostream& log) {
  Result<FileMutation> mutation = begin_file_mutation(services);
  if (!mutation) {
    log << "Filesystem recovery requires attention: " << mutation.error() << '\n';
    return mutation.take_error();
  }
  return ok_status();
}

}  // namespace quillet::file_changes::compound_recovery

namespace quillet::file_changes {

Result<FileMutation> begin_file_mutation(Services& services) {
  // The lock is taken before the check and moved into the result without a release in between, so
  // no other holder can slip in a change after the check. On refusal the early return releases it.
  std::unique_lock<std::mutex> held = services.shared<FilesystemMutationLock>().acquire_for_recovery();
  QTRY(compound_recovery::ensure_no_pending_recovery(services));
  return FileMutation(std::move(held), services.file_io());
}

}  // namespace quillet::file_changes
