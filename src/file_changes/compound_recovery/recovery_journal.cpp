/*
 * Creates, updates, reads and removes the folders from which an unfinished metadata write is
 * rolled back. begin_compound_recovery_journal works in two passes: it opens a folder for each
 * group in order, then fills the folders, and either returns the whole set as an OpenJournal or
 * tries to remove what it made. note_own_writes later takes that map, reads the journals with byte
 * copies back from disk and publishes them anew. remove_compound_transaction ends a transaction.
 * Jobs that run side by side share no journal, since each works on its own index and folder.
 */
#include "file_changes/compound_recovery/recovery_journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "file_changes/compound_recovery/file_ops.h"
#include "file_changes/transaction_folders.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/json/record.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "media/exiftool/embedded_read.h"

namespace quillet::file_changes::compound_recovery {

namespace fs = std::filesystem;

// The quoted names in these records are the keys on disk. A journal may be read by a later run
// than the one that wrote it, so changing a key would cut recovery off from transactions still
// pending.
QUILLET_JSON_RECORD_DEFINE(SidecarBackup,
    field<&Self::asset_id>("assetId"),
    field<&Self::original_path>("originalPath"),
    field<&Self::backup_file>("backupFile"),
    field<&Self::mode>("mode").omit_when_none());

QUILLET_JSON_RECORD_DEFINE(MieBackup,
    field<&Self::member_id>("memberId"),
    field<&Self::original_path>("originalPath"),
    field<&Self::backup_file>("backupFile"),
    field<&Self::was_empty>("wasEmpty").defaulted());

QUILLET_JSON_RECORD_DEFINE(FileIdentity,
    field<&Self::inode>("inode"),
    field<&Self::size>("size"),
    field<&Self::modified_seconds>("modifiedSeconds"),
    field<&Self::modified_nanoseconds>("modifiedNanoseconds"));

// The fields from `mode` on may be missing in the text: the first two then stay none, `written` is
// empty and `writes_ended` is false. A new field needs the same treatment, or journals already on
// disk stop parsing.
QUILLET_JSON_RECORD_DEFINE(ExactFileBackup,
    field<&Self::member_id>("memberId"),
    field<&Self::original_path>("originalPath"),
    field<&Self::backup_file>("backupFile"),
    field<&Self::mode>("mode").omit_when_none(),
    field<&Self::identity>("identity").omit_when_none(),
    field<&Self::written>("written").defaulted().omit_when_empty(),
    field<&Self::writes_ended>("writesEnded").defaulted().omit_when_empty());

QUILLET_JSON_RECORD_DEFINE(RecoveryJournal,
    field<&Self::version>("version"),
    field<&Self::transaction_id>("transactionId"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::logical_asset_id>("logicalAssetId"),
    field<&Self::logical_file_name>("logicalFileName"),
    field<&Self::members>("members"),
    field<&Self::catalog_member_ids>("catalogMemberIds"),
    field<&Self::previous_metadata>("previousMetadata"),
    field<&Self::target_metadata>("targetMetadata"),
    field<&Self::sidecar>("sidecar"),
    field<&Self::mie_backups>("mieBackups").defaulted(),
    field<&Self::exact_file_backups>("exactFileBackups").defaulted());

namespace {

// The backups hold the user's files whole, whatever the folders above them let
// others read.
constexpr mode_t kBackupMode = kPrivateFileMode;

// `journal.json` of `dir`, whole or not at all: through `journal.tmp`, flushed
// before its rename.
Status publish_journal(FileIo& io, const fs::path& dir, const RecoveryJournal& journal) {
  // The text is made before any file is touched, so a journal that cannot be turned into JSON
  // leaves an earlier `journal.json` as it was.
  const std::string text = QTRY(json::try_to_json_pretty(journal));
  auto published = publish_file_synced(io, dir, kJournalTempFileName, kJournalFileName, text, kJournalFileMode);
  if (!published) return fail(published.error().text());
  return ok_status();
}

// The result is dropped on purpose: this runs while another failure is being reported, and that
// first failure is the one the caller needs.
void remove_tree_quietly(FileIo& io, const fs::path& dir) {
  (void)remove_transaction_folder(io, dir, {kJournalFileName});
}

// The `.ims-props` snapshot of the group's logical asset, or none when it has no
// file recorded or the recorded file is gone (nothing there to restore).
Result<std::optional<SidecarBackup>> snapshot_ims_props(FileIo& io, const models::Asset& logical, const fs::path& dir) {
  if (!logical.ims_props_path) return std::optional<SidecarBackup>{};
  const std::string& original = *logical.ims_props_path;
  std::string bytes;
  // Any error but ENOENT fails the group. A file that exists but cannot be read would otherwise be
  // missing from the journal, and a rollback would have no earlier bytes for it.
  if (int err = read_whole_file(original, bytes)) {
    if (err == ENOENT) return std::optional<SidecarBackup>{};
    return fail(original + ": cannot snapshot .ims-props for recovery: " + io_error_to_string(err));
  }
  std::optional<std::uint32_t> mode;
  // The backup itself is written with kBackupMode, so the original's permissions survive only as
  // this number: an st_mode of 0100644 is kept as 0644.
  if (struct stat st {}; ::stat(original.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const fs::path backup = dir / kSidecarBackupFileName;
  if (int err = write_file_synced(io, Durability::journal, backup, bytes, kBackupMode))
    return fail(path_error_text(backup, err));
  return std::optional<SidecarBackup>(SidecarBackup{logical.id, original, std::string(kSidecarBackupFileName), mode});
}

Result<std::vector<ExactFileBackup>> copy_members(FileIo& io, const CompoundGroup& group, const fs::path& dir) {
  std::vector<ExactFileBackup> out;
  for (std::size_t i = 0; i < group.members.size(); ++i) {
    const models::Asset& member = group.members[i];
    // Named by position, not by the member's own file name, so two members called alike in
    // different folders do not overwrite each other's copy. The journal entry ties `member-0.bin`
    // back to its path.
    std::string name = "member-" + std::to_string(i) + ".bin";
    const platform::CopiedSource copied = QTRY(copy_file_synced(io, Durability::journal, member.full_path, dir / name,
                                                                platform::CopyMode::exactly(kBackupMode)));
    ExactFileBackup& entry = out.emplace_back();
    entry.member_id = member.id;
    entry.original_path = member.full_path;
    entry.backup_file = std::move(name);
    // Mode and identity come from the copy's own result and not from a second look at the path,
    // which might by then hold another file.
    entry.mode = copied.mode;
    entry.identity = FileIdentity{copied.inode, copied.size, copied.modified.seconds, copied.modified.nanoseconds};
  }
  return out;
}

// One journal's note of what the operation's write left at each copied member's
// path: the file there joins `written` unless it is one already recorded.
Status note_written_members(FileIo& io, const fs::path& dir, bool ended) {
  // Starts from the journal on disk, so identities noted after earlier writes are kept and the new
  // ones are added to them.
  RecoveryJournal journal = QTRY(read_recovery_journal(dir));
  for (ExactFileBackup& entry : journal.exact_file_backups) {
    // Once set, the flag stays set: a later call with `ended` false does not clear it.
    entry.writes_ended = entry.writes_ended || ended;
    // An error here returns before the publish, so the journal on disk keeps its earlier content
    // for all members. A path with no regular file adds no identity, though its `writes_ended` is
    // still updated.
    const std::optional<FileAtPath> now = QTRY(look_at_file(entry.original_path));
    if (!now) continue;
    // An untouched member still matches the identity taken at copy time and adds nothing. If the
    // copy saw inode 10 and a write left inode 11, 11 is recorded once, and a second call that
    // finds 11 again leaves the list alone.
    const bool known = (entry.identity && *entry.identity == now->identity) ||
                       std::find(entry.written.begin(), entry.written.end(), now->identity) != entry.written.end();
    if (!known) entry.written.push_back(now->identity);
  }
  return publish_journal(io, dir, journal);
}

// The group's checks and its own folder, made but not yet flushed into the root.
Result<RecoveryJournal> open_group_folder(FileIo& io, const fs::path& root, const CompoundGroup& group,
                                          const PreviousMetadata& previous, fs::path& created_dir) {
  RecoveryJournal journal;
  // Checked before anything is created on disk: a group with a member whose earlier metadata is
  // unknown could not be rolled back, so it gets no folder. The loop also puts previous_metadata
  // in member order, whatever the order of the map.
  for (const models::Asset& member : group.members) {
    auto it = previous.find(member.id);
    if (it == previous.end()) {
      return fail(group.asset.file_name + ": cannot create recovery journal; original metadata is missing for " +
                  member.full_path + ".");
    }
    journal.previous_metadata.push_back(it->second);
  }

  if (std::error_code ec = io.create_folders(root, kJournalFolderMode, Durability::journal))
    return fail(path_error_text(root, ec));

  journal.transaction_id = new_uuid_v4();
  const fs::path dir = root / journal.transaction_id;
  // The folder holds what the members carried and whole copies of them: the owner's alone.
  if (int err = io.create_new_folder(dir, kPrivateFolderMode, Durability::journal))
    return fail(path_error_text(dir, err));
  // Set only once the folder exists, so the caller never lists for removal a folder this call did
  // not make.
  created_dir = dir;
  return journal;
}

// The backups and the journal of one group, each flushed, inside the group's folder.
Status write_group_journal(FileIo& io, const fs::path& dir, const CompoundGroup& group, RecoveryJournal& journal,
                           bool exact_backup, std::chrono::system_clock::time_point created_at) {
  // Backups come before the journal: when `journal.json` appears, the files it names are already
  // written and flushed. A crash earlier leaves a folder without a journal.
  journal.sidecar = QTRY(snapshot_ims_props(io, group.asset, dir));
  if (exact_backup) journal.exact_file_backups = QTRY(copy_members(io, group, dir));

  journal.version = kRecoveryJournalVersion;
  journal.created_at_utc = rfc3339_utc_millis(created_at);
  journal.logical_asset_id = group.asset.id;
  journal.logical_file_name = group.asset.file_name;
  journal.members = group.members;
  journal.catalog_member_ids.assign(group.catalog_member_ids.begin(), group.catalog_member_ids.end());
  journal.target_metadata = group.metadata;

  return publish_journal(io, dir, journal);
}

}  // namespace

Result<PreviousMetadata> read_previous_metadata(const ToolSearchContext& tools,
                                                const std::vector<models::Asset>& members, std::stop_token stop) {
  PreviousMetadata previous;
  for (media::exiftool::AssetEmbeddedMetadata& r :
       QTRY(media::exiftool::read_embedded_metadata_verbatim(tools, members, std::move(stop)))) {
    // Keyed by asset id. A member the reader returned nothing for is simply absent here, and
    // open_group_folder then refuses its group.
    previous[r.id] = models::AssetMetadata{r.id, std::move(r.metadata.title), std::move(r.metadata.description),
                                           std::move(r.metadata.keywords)};
  }
  return previous;
}

Result<OpenJournal> begin_compound_recovery_journal(FileIo& io, const fs::path& recovery_root,
                                                    const std::vector<CompoundGroup>& groups,
                                                    const PreviousMetadata& previous,
                                                    std::chrono::system_clock::time_point created_at,
                                                    const JournalProgress& progress,
                                                    const ExactBackupFilter& exact_backup) {
  if (progress) progress(0, groups.size(), std::nullopt);
  // Folders first, in order, up to the first group that cannot have one.
  std::vector<RecoveryJournal> journals;
  std::vector<fs::path> dirs;
  std::optional<Error> open_error;
  for (const CompoundGroup& group : groups) {
    fs::path created;
    Result<RecoveryJournal> opened = open_group_folder(io, recovery_root, group, previous, created);
    if (!opened) {
      // Kept aside instead of returned, because the groups already opened still go through the
      // second pass and may fail earlier in group order. If group 2 gets no folder and group 1
      // then fails to write its files, group 1's error is reported.
      open_error = opened.take_error();
      break;
    }
    journals.push_back(std::move(*opened));
    dirs.push_back(std::move(created));
  }

  // Then the groups' files, several at once: each of them waits mostly for its own
  // flushes. Byte copies of whole members stay one at a time, so that large files do
  // not compete for the disk. Progress still counts the groups in order.
  const bool any_exact = static_cast<bool>(exact_backup);
  // Sized up front so that each job writes only its own slot and the vector never moves under a
  // running job.
  std::vector<Status> written(journals.size());
  bool in_order = true;
  // With a filter given there is a single lane, even if the filter then picks no group, so the
  // caller's filter is not run by two jobs at once.
  run_flushing_jobs(
      journals.size(), any_exact ? 1 : io.flush_lanes(kFlushLanes),
      [&](std::size_t i) {
        written[i] = write_group_journal(io, dirs[i], groups[i], journals[i], any_exact && exact_backup(groups[i]),
                                         created_at);
      },
      [&](std::size_t i) {
        // Progress stops at the first failed group: with four groups and a failure at index 1, the
        // last report is (1, 4, name of group 0).
        in_order = in_order && written[i].ok();
        if (in_order && progress) progress(i + 1, groups.size(), groups[i].asset.file_name);
      });

  // The first failure in group order is the one reported, as if the groups had been
  // journaled one after another; the root folder is flushed once, after all folders.
  std::optional<Error> error;
  for (Status& w : written) {
    if (!w) {
      error = w.take_error();
      break;
    }
  }
  if (!error) error = std::move(open_error);
  // The caller gets its transactions only after this flush has made the folders' entries in the
  // root durable. With no groups nothing was created, the root included, so there is nothing to
  // flush and the result is an empty map.
  if (!error && !dirs.empty()) {
    if (int err = io.flush_folder(recovery_root, Durability::journal))
      error = Error{path_error_text(recovery_root, err)};
  }
  if (error) {
    for (const fs::path& dir : dirs) remove_tree_quietly(io, dir);
    return std::move(*error);
  }

  OpenJournal out;
  for (std::size_t i = 0; i < journals.size(); ++i) {
    // The map is keyed by logical asset id and emplace keeps the first entry of a repeated one, so
    // each group needs an id of its own.
    out.emplace(groups[i].asset.id, CompoundTransaction{dirs[i], journals[i].transaction_id,
                                                        !journals[i].exact_file_backups.empty()});
  }
  return out;
}

Result<std::optional<FileAtPath>> look_at_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a part of the path above the name is no longer a folder, so no file can
    // be there either. Other errors, such as a refused permission, are passed on, since they do
    // not show that the file is gone.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileAtPath>{};
    return fail(path_error_text(path, errno));
  }
  if (!S_ISREG(st.st_mode)) return std::optional<FileAtPath>{};
  return std::optional<FileAtPath>(FileAtPath{
      FileIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
      static_cast<std::uint32_t>(st.st_mode & 07777)});
}

Status note_own_writes(FileIo& io, const OpenJournal& journal, bool ended) {
  std::vector<const CompoundTransaction*> copied;
  for (const auto& [id, transaction] : journal)
    if (transaction.byte_copies) copied.push_back(&transaction);
  // In a fixed order, so that the failure told is the same from run to run.
  std::sort(copied.begin(), copied.end(), [](const CompoundTransaction* a, const CompoundTransaction* b) {
    return a->transaction_dir < b->transaction_dir;
  });
  std::vector<Status> noted(copied.size());
  run_flushing_jobs(copied.size(), io.flush_lanes(kFlushLanes),
                    [&](std::size_t i) { noted[i] = note_written_members(io, copied[i]->transaction_dir, ended); });
  // Looked at only after the jobs have run, in sorted folder order, so which job finished first
  // has no effect on the error returned.
  for (Status& n : noted)
    if (!n) return n;
  return ok_status();
}

Result<RecoveryJournal> read_recovery_journal(const fs::path& transaction_dir) {
  const fs::path path = transaction_dir / kJournalFileName;
  std::string text;
  if (int err = read_whole_file(path, text)) return fail(path_error_text(path, err));
  auto journal = json::from_text<RecoveryJournal>(text);
  if (!journal) return fail(path_to_text(path) + ": " + journal.error());
  return std::move(*journal);
}

Status remove_compound_transaction(FileIo& io, const fs::path& transaction_dir) {
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder fails the directory test below and the
  // folder it points to is left untouched.
  if (::lstat(transaction_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok_status();
    return fail(path_error_text(transaction_dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(path_to_text(transaction_dir) + " is not a directory");
  if (std::error_code ec = remove_transaction_folder(io, transaction_dir, {kJournalFileName}))
    return fail(path_error_text(transaction_dir, ec));
  return ok_status();
}

}  // namespace quillet::file_changes::compound_recovery
