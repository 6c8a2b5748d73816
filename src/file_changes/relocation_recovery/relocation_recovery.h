#pragma once
// Recovery of relocations that a crash or an error interrupted: each member file
// is found at its source, staging or destination path, and the commit marker
// decides whether the relocation is finished forward or undone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "services/filesystem_mutation_lock.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "file_changes/relocation_recovery/relocation_journal.h"

namespace quillet {
class Services;
}

namespace quillet::file_changes::relocation_recovery {

struct RelocationMemberDiagnostic {
  std::string source;
  std::string staging;
  std::string destination;
  std::string location;  // source, staging, destination, missing, ambiguous
};
QUILLET_JSON_RECORD(RelocationMemberDiagnostic);

struct RelocationRecoveryDiagnostic {
  std::string transaction_id;
  std::string created_at_utc;
  std::string logical_file_name;
  std::optional<bool> committed;  // null: unknown
  std::string recommended_action;  // retry, rollback, finalize, blocked
  std::vector<RelocationMemberDiagnostic> files;
  std::vector<std::string> errors;
};
QUILLET_JSON_RECORD(RelocationRecoveryDiagnostic);

// Whether a file of exactly this name (letter case included) is listed in the
// path's folder; a missing folder is false.
Result<bool> locate_relocation_member(const std::filesystem::path& path);
Status move_relocation_member(FileIo& io, const std::filesystem::path& from, const std::filesystem::path& to);

// Finishes a committed relocation / undoes an uncommitted one, wherever each member
// stands; restartable from any point. The moves are steps of `io`, and the folders
// they changed are flushed before it returns: the caller removes the journal next.
Status roll_relocation_forward(FileIo& io, const RelocationPlan& plan);
Status roll_relocation_back(FileIo& io, const RelocationPlan& plan);

// Reads the handle's journal, rolls it back and removes its folder.
Status complete_relocation_rollback(FileIo& io, const RelocationJournalHandle& handle);

Result<std::vector<RelocationRecoveryDiagnostic>> diagnose_relocation_recovery(
    const std::filesystem::path& recovery_root, db::CatalogPool& pool);

// Applies "retry", "rollback" or "finalize" to one transaction, holding `lock`
// after the id check. It is the way out of a relocation the recovery guard refuses,
// so it holds the lock without running the guard.
Status resolve_relocation_transaction(FileIo& io, const std::filesystem::path& recovery_root, db::CatalogPool& pool,
                                      FilesystemMutationLock& lock, std::string_view transaction_id,
                                      std::string_view action);

// The automatic recovery of every pending relocation; the number recovered, or
// "Asset relocation recovery is incomplete: <problems>". Call with the file-system
// mutation lock held.
Result<std::uint64_t> pending_relocation_recovery_error(FileIo& io, const std::filesystem::path& recovery_root,
                                                        db::CatalogPool& pool);
// The same for the program's profile and catalog (step one of the recovery guard).
Result<std::uint64_t> recover_interrupted_relocations(Services& services);

}  // namespace quillet::file_changes::relocation_recovery
