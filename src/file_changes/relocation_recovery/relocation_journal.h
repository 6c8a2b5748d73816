#pragma once
// The journal a relocation writes before it touches a file: one folder per
// transaction under the recovery root, holding `journal.json` with the plan. The
// folder's presence marks the relocation as unfinished.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/file_io.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/relocation_journal.h"
#include "file_changes/relocation_recovery/relocation_staging.h"

namespace quillet::file_changes::relocation_recovery {

struct RelocationJournalHandle {
  std::filesystem::path folder;
  std::string transaction_id;
};

// A journal as read back: the document and its plan.
struct LoadedRelocationJournal {
  models::RelocationJournal journal;
  RelocationPlan plan;
};

// Creates the transaction folder (a folder that already exists is an error and is
// left untouched) and writes `journal.json`, made at `created_at`, through a flushed
// `journal.tmp`. A failure leaves no folder behind. Every step is a journal-grade
// step of `io`. The journal steers the next start's moves: it and the folders made
// for it are writable by their owner alone, whatever the umask (kJournalFileMode,
// kJournalFolderMode).
Result<RelocationJournalHandle> write_relocation_journal(FileIo& io, const std::filesystem::path& recovery_root,
                                                         std::string_view logical_asset_id,
                                                         std::string_view logical_file_name,
                                                         const RelocationPlan& plan,
                                                         std::chrono::system_clock::time_point created_at);
Result<RelocationJournalHandle> begin_relocation_journal(FileIo& io, const std::filesystem::path& recovery_root,
                                                         const models::Asset& asset, const RelocationPlan& plan,
                                                         std::chrono::system_clock::time_point created_at);
// `logicalAssetId` the ids joined by ","; `logicalFileName` the one asset's name or
// "<N> assets". An empty list is quillet:recoveryBatchEmpty and creates nothing.
Result<RelocationJournalHandle> begin_batch_relocation_journal(FileIo& io, const std::filesystem::path& recovery_root,
                                                               const std::vector<models::Asset>& assets,
                                                               const RelocationPlan& plan,
                                                               std::chrono::system_clock::time_point created_at);

// Reads `<folder>/journal.json` by the record rules only; the version and the
// transaction ids are for the callers to judge.
Result<LoadedRelocationJournal> read_relocation_journal(const std::filesystem::path& folder);

// Removes the transaction folder, its journal first (through `io`); a missing one
// is no error.
Status remove_relocation_journal(FileIo& io, const std::filesystem::path& folder);

}  // namespace quillet::file_changes::relocation_recovery
