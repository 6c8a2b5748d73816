#pragma once
// The journal that makes copying assets crash-safe. Before the first file is
// copied, a transaction folder named by a fresh id is made under the profile's
// copy-recovery folder, holding `journal.json` (the plan: each file's source,
// staging and final name, and each copy to catalogue with the asset it copies);
// `staged.marker` records that every staging file is whole on the disk; the folder
// goes once the copies are catalogued. What a folder holds tells a later start how
// far the copy came:
//   no journal       -> nothing was copied
//   journal          -> staging files at most, none in place: they are removed
//   marker           -> finish the copy: every staged file still there is put in
//                       place, and every copy in place is catalogued with the
//                       metadata of the asset it copies
// Every error is plain text beginning with the path concerned.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/file_io.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet::file_changes::copy_recovery {

inline constexpr std::uint32_t kCopyJournalVersion = 1;

struct CopyJournalFile {
  std::string source;
  std::string destination;
  std::string staging;

  bool operator==(const CopyJournalFile&) const = default;
};
QUILLET_JSON_RECORD(CopyJournalFile);

// A copy that is catalogued: the copy of its group's primary file.
struct CopyJournalCopy {
  std::string source_asset_id;
  std::string primary_path;

  bool operator==(const CopyJournalCopy&) const = default;
};
QUILLET_JSON_RECORD(CopyJournalCopy);

struct CopyJournal {
  std::uint32_t version = kCopyJournalVersion;
  std::string transaction_id;
  std::string created_at_utc;
  std::string destination_folder;
  std::vector<CopyJournalFile> files;   // in plan order
  std::vector<CopyJournalCopy> copies;  // in request order

  bool operator==(const CopyJournal&) const = default;
};
QUILLET_JSON_RECORD(CopyJournal);

struct CopyTransaction {
  std::filesystem::path folder;
  CopyJournal journal;
};

inline constexpr const char* kCopyJournalFile = "journal.json";
inline constexpr const char* kCopyStagedMarker = "staged.marker";

// Writes the journal, made at `created_at` under a fresh transaction id, into a
// new transaction folder of `recovery_dir` (made with its parents), so that it
// outlives a power cut before the first file is copied. A failure leaves no folder
// behind. Every step is a journal-grade step of `io`.
Result<CopyTransaction> write_copy_journal(FileIo& io, const std::filesystem::path& recovery_dir, CopyJournal journal,
                                           std::chrono::system_clock::time_point created_at);

// Writes `staged.marker` (the transaction id, no line break) the same flushed way.
Status mark_copy_staged(FileIo& io, const CopyTransaction& transaction);

// Removes the transaction folder with everything in it, its journal and marker
// first (through `io`); a folder that is not there is success.
Status remove_copy_transaction(FileIo& io, const std::filesystem::path& folder);

// Reads `journal.json` of a transaction folder by the record rules (every key
// required, unknown keys skipped, a key given twice refused); the version is left
// for the caller to judge.
Result<CopyJournal> read_copy_journal(const std::filesystem::path& journal_path);

}  // namespace quillet::file_changes::copy_recovery
