#pragma once
// The recovery journal of a compound metadata operation: one folder per logical
// asset and operation under the profile's compound-recovery folder, named by its
// transaction id, holding `journal.json` (what each member carried before, what is
// about to be written, which members are catalog rows) and the byte copies the
// rollback restores from, readable by the owner alone. The folder exists exactly as
// long as the transaction is unfinished; `journal.json` appears only by renaming a
// fully written and flushed `journal.tmp`, so a crash never leaves a torn journal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_changes/compound_recovery/compound_members.h"
#include "lib/file_io.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "tools/tools.h"

namespace quillet::file_changes::compound_recovery {

inline constexpr std::uint32_t kRecoveryJournalVersion = 1;
inline constexpr std::string_view kJournalFileName = "journal.json";
inline constexpr std::string_view kJournalTempFileName = "journal.tmp";
inline constexpr std::string_view kSidecarBackupFileName = "sidecar.bin";

// A backup's `mode` is the permission bits (st_mode & 07777) its file had when the
// copy was made, which its restore gives it back; a journal written before they were
// recorded has none.
struct SidecarBackup {
  std::string asset_id;
  std::string original_path;
  std::string backup_file;
  std::optional<std::uint32_t> mode;

  bool operator==(const SidecarBackup&) const = default;
};
QUILLET_JSON_RECORD(SidecarBackup);

// An ExifTool MIE copy of a member's metadata; `was_empty` means restoring clears
// all of it.
struct MieBackup {
  std::string member_id;
  std::string original_path;
  std::string backup_file;
  bool was_empty = false;

  bool operator==(const MieBackup&) const = default;
};
QUILLET_JSON_RECORD(MieBackup);

// What tells a member's file apart from another file put at its name, and from
// itself changed in place: its inode, size and modification time to the
// nanosecond. A file renamed or copied over the member is another inode; an append
// or a rewrite in place moves the size or the time. A copy that keeps the times (a
// folder restored from a backup or synced back) is another inode of the same size
// and time, which a rollback judges by its metadata. The change time is left out:
// a chmod moves it, and a restore honours a narrower mode rather than refusing the
// file. So is the device: a file at the member's path lies on whatever is mounted
// there, and a removable disk may come back under another device number.
struct FileIdentity {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;

  bool operator==(const FileIdentity&) const = default;
};
QUILLET_JSON_RECORD(FileIdentity);

// A whole copy of a member file. `mode` as for SidecarBackup. `identity` is the
// file's when the copy was made, read from the file copied; `written` is what each
// of the operation's own writes left at the path (ExifTool replaces a file by a
// rename, so each is another inode), noted once the write has ended; `writes_ended`
// says that the operation writes the file no more. A journal written before these
// were recorded has no identity, and its restore judges the member by its metadata
// alone.
struct ExactFileBackup {
  std::string member_id;
  std::string original_path;
  std::string backup_file;
  std::optional<std::uint32_t> mode;
  std::optional<FileIdentity> identity;
  std::vector<FileIdentity> written;
  bool writes_ended = false;

  bool operator==(const ExactFileBackup&) const = default;
};
QUILLET_JSON_RECORD(ExactFileBackup);

// The identity and permission bits (st_mode & 07777) of the regular file at a path.
struct FileAtPath {
  FileIdentity identity;
  std::uint32_t mode = 0;
};
// What is at `path`, looked at without following a link: none when nothing is there
// or it is not a regular file. "<path>: <system error>" when it cannot be looked at.
Result<std::optional<FileAtPath>> look_at_file(const std::filesystem::path& path);

struct RecoveryJournal {
  std::uint32_t version = kRecoveryJournalVersion;
  std::string transaction_id;
  std::string created_at_utc;
  std::string logical_asset_id;
  std::string logical_file_name;
  std::vector<models::Asset> members;
  std::vector<std::string> catalog_member_ids;
  std::vector<models::AssetMetadata> previous_metadata;  // one per member, member order
  models::AssetMetadata target_metadata;
  std::optional<SidecarBackup> sidecar;
  std::vector<MieBackup> mie_backups;
  std::vector<ExactFileBackup> exact_file_backups;

  bool operator==(const RecoveryJournal&) const = default;
};
QUILLET_JSON_RECORD(RecoveryJournal);

struct CompoundTransaction {
  std::filesystem::path transaction_dir;
  std::string transaction_id;
  bool byte_copies = false;  // its journal holds whole copies of the members
};

// Logical asset id -> its open transaction.
using OpenJournal = std::unordered_map<std::string, CompoundTransaction>;
using PreviousMetadata = std::unordered_map<std::string, models::AssetMetadata>;

// What the members hold before an operation writes them, for the journal: the
// values a rollback writes back, so read with their text kept as the files hold
// it (media::exiftool::read_embedded_metadata_verbatim). The read's error fails it.
Result<PreviousMetadata> read_previous_metadata(const ToolSearchContext& tools,
                                                const std::vector<models::Asset>& members, std::stop_token stop);

// (groups done, group count, the logical file name of the group just done).
using JournalProgress =
    std::function<void(std::size_t done, std::size_t total, const std::optional<std::string>& file_name)>;

// Which groups get a byte copy of every member file in their transaction: a write
// whose damage the managed-field rewrite cannot undo (stripping a video) needs one.
using ExactBackupFilter = std::function<bool(const CompoundGroup&)>;

// One transaction per group, in order, each made at `created_at`; all or nothing: on failure the folders made
// by this call are removed again and the first error is returned. A recorded
// `.ims-props` file that no longer exists gets no snapshot. Backups, journals and the
// root folder's entry are journal-grade steps of `io`. Whatever the umask, a journal
// and the root are writable by their owner alone, and a transaction's folder, which
// holds the backups, is its owner's alone.
Result<OpenJournal> begin_compound_recovery_journal(FileIo& io, const std::filesystem::path& recovery_root,
                                                    const std::vector<CompoundGroup>& groups,
                                                    const PreviousMetadata& previous,
                                                    std::chrono::system_clock::time_point created_at,
                                                    const JournalProgress& progress = {},
                                                    const ExactBackupFilter& exact_backup = {});

// Notes in the journal of each transaction with byte copies what is now at each
// copied member's path, as one of the operation's own writes has just left it, so
// that a rollback tells it from a file another writer puts there later (what
// another writer did during that write cannot be told apart). `ended`: the
// operation writes those files no more. Each journal is published again, its steps
// journal-grade steps of `io`; the first failure in transaction order is returned.
Status note_own_writes(FileIo& io, const OpenJournal& journal, bool ended);

// `<folder>/journal.json`; the version is not checked here.
Result<RecoveryJournal> read_recovery_journal(const std::filesystem::path& transaction_dir);

// Nothing there is success; a plain file or a link is refused with
// "<path> is not a directory" and left alone. The journal's removal is a
// journal-grade step of `io`.
Status remove_compound_transaction(FileIo& io, const std::filesystem::path& transaction_dir);

}  // namespace quillet::file_changes::compound_recovery
