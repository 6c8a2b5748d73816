#pragma once
// The journal that makes deleting assets crash-safe. Before any file goes to the
// trash, a transaction folder named by a fresh id is made under the profile's
// delete-recovery folder, holding `journal.json` (the rows and files to delete);
// `trashed.marker` records that every listed file is in the trash; the folder goes
// once the rows are deleted. What a folder holds tells a later start how far the
// delete came:
//   no journal                                -> nothing happened
//   journal, every listed file (>= 1) present  -> no file moved yet: roll back
//   journal, a listed file gone or none listed -> finish the delete, never undo it
//   marker                                     -> files are in the trash: finish
// Every error is plain text beginning with the path concerned.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/file_io.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet::file_changes::delete_recovery {

inline constexpr std::uint32_t kDeleteJournalVersion = 1;

struct DeleteJournal {
  std::uint32_t version = kDeleteJournalVersion;
  std::string transaction_id;
  std::string created_at_utc;
  std::vector<std::string> physical_ids;  // every row the delete removes
  std::vector<std::string> files;         // the files it moves to the trash, as catalogued

  bool operator==(const DeleteJournal&) const = default;
};
QUILLET_JSON_RECORD(DeleteJournal);

struct DeleteTransaction {
  std::filesystem::path folder;
  DeleteJournal journal;
};

inline constexpr const char* kDeleteJournalFile = "journal.json";
inline constexpr const char* kDeleteTrashedMarker = "trashed.marker";

// Creates `recovery_dir` (with its parents) and a new transaction folder in it, and
// writes the journal, made at `created_at`, there through a flushed `journal.tmp` renamed over
// `journal.json`; both folders are flushed so that the journal outlives a power cut
// before the first file moves. A failure removes the transaction folder again.
// Every step is a journal-grade step of `io`.
Result<DeleteTransaction> write_delete_journal(FileIo& io, const std::filesystem::path& recovery_dir,
                                               std::vector<std::string> physical_ids,
                                               std::vector<std::string> files,
                                               std::chrono::system_clock::time_point created_at);

// Writes `trashed.marker` (the transaction id, no line break) the same flushed way.
Status mark_delete_trashed(FileIo& io, const DeleteTransaction& transaction);

// Removes the transaction folder with everything in it.
Status remove_delete_transaction(FileIo& io, const DeleteTransaction& transaction);

// Removes the folder with everything in it, its journal and marker first (through
// `io`); a folder that is not there is success.
Status remove_dir_if_present(FileIo& io, const std::filesystem::path& folder);

// Whether anything is at `path`, links not followed (any kind of entry counts).
Result<bool> path_present(const std::filesystem::path& path);

// Reads `journal.json` of a transaction folder by the record rules (all five keys
// required, unknown keys skipped, a key given twice refused); the version is left
// for the caller to judge.
Result<DeleteJournal> read_delete_journal(const std::filesystem::path& journal_path);

}  // namespace quillet::file_changes::delete_recovery
