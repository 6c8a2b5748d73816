#include "file_changes/compound_recovery/compound_rollback.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "file_changes/compound_recovery/file_ops.h"
#include "file_changes/compound_recovery/messages.h"
#include "db/repository/ims_props/ims_props_documents.h"
#include "db/repository/metadata/commits.h"
#include "media/exiftool/batch_write.h"
#include "media/exiftool/exiftool_leftover.h"
#include "media/exiftool/mie_restore.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/never_stopped.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "sidecars/quillet_sidecar/ims_props_reader.h"

namespace quillet::file_changes::compound_recovery {

namespace fs = std::filesystem;

namespace {

// The temporary sibling a byte restore goes through; a name that is not text is
// spelled "asset". It carries this process's id: what a killed restore left there
// goes at the next restore in that folder.
fs::path restore_temp_path(FileIo& io, const fs::path& folder, const fs::path& original) {
  remove_stale_fixed_prefix_temps(io, folder);
  return folder / recovery_restore_temp_name(original);
}

Status restore_exact_copy(FileIo& io, const fs::path& transaction_dir, const ExactFileBackup& entry) {
  const fs::path backup = transaction_dir / entry.backup_file;
  const fs::path original = entry.original_path;
  const fs::path folder = original.parent_path();
  if (folder.empty()) return fail(entry.original_path + ": missing parent directory");
  if (std::error_code ec = io.create_folders(folder, Durability::replace)) return fail(path_error_text(folder, ec));
  const fs::path temp = restore_temp_path(io, folder, original);
  // The copy is a whole-file replacement of the original, flushed before its rename.
  Status moved = copy_file_synced(io, Durability::replace, backup, temp);
  if (moved) moved = atomic_replace_error(io, temp, original);
  if (!moved) {
    (void)io.remove(temp, Durability::replace);
    return moved;
  }
  if (!QTRY(files_equal_chunked(backup, original)))
    return fail(entry.original_path + ": byte-level recovery verification failed");
  return ok_status();
}

Status rewrite_previous_metadata(Services& services, const RecoveryJournal& journal) {
  const media::exiftool::MetadataWriteOutcome outcome = QTRY(
      media::exiftool::write_embedded_metadata_batch(services.tools(), journal.members, journal.previous_metadata,
                                                      {}, never_stopped()));
  std::unordered_set<std::string> written(outcome.written_ids.begin(), outcome.written_ids.end());
  std::vector<std::string> missing;
  for (const models::Asset& member : journal.members)
    if (!written.count(member.id)) missing.push_back(member.full_path);
  if (missing.empty() && outcome.errors.empty()) return ok_status();
  return fail("embedded rollback was not verified; missing: " + join_texts(missing, ", ") +
              "; errors: " + join_texts(outcome.errors, " | "));
}

Status restore_ims_props(Services& services, const fs::path& transaction_dir, const SidecarBackup& sidecar) {
  const fs::path backup = transaction_dir / sidecar.backup_file;
  std::string bytes;
  if (int err = read_whole_file(backup, bytes)) return fail(path_error_text(backup, err));
  QTRY(replace_file_atomically(services.file_io(), sidecar.original_path, bytes));
  if (!QTRY(files_equal_chunked(backup, sidecar.original_path)))
    return fail(sidecar.original_path + ": .ims-props recovery verification failed");
  const models::ImsPropsDocument document = QTRY(sidecars::quillet_sidecar::read_ims_props(sidecar.original_path));
  return db::store_ims_props_document(services.catalog(), sidecar.asset_id, document);
}

}  // namespace

Status rollback_compound_transaction(Services& services, const fs::path& transaction_dir,
                                     const RecoveryJournal& journal) {
  if (journal.version != kRecoveryJournalVersion)
    return fail("unsupported recovery journal version " + std::to_string(journal.version));
  // A write cut off by a kill (or an ExifTool that died) leaves its temporary
  // file, and ExifTool would refuse to put the members back. One still held open
  // is another writer's: rather than race it, the rollback fails and the next
  // recovery pass tries again.
  for (const models::Asset& member : journal.members)
    QTRY(media::exiftool::clear_exiftool_leftover(member.full_path));
  for (const MieBackup& entry : journal.mie_backups) {
    QTRY(media::exiftool::restore_metadata_from_mie_backup(services.tools(), transaction_dir / entry.backup_file,
                                                    entry.original_path, entry.was_empty));
  }
  for (const ExactFileBackup& entry : journal.exact_file_backups)
    QTRY(restore_exact_copy(services.file_io(), transaction_dir, entry));
  if (journal.mie_backups.empty() && journal.exact_file_backups.empty())
    QTRY(rewrite_previous_metadata(services, journal));
  if (journal.sidecar) QTRY(restore_ims_props(services, transaction_dir, *journal.sidecar));
  return ok_status();
}

Status rollback_compound_journal_at(Services& services, const fs::path& transaction_dir) {
  const RecoveryJournal journal = QTRY(read_recovery_journal(transaction_dir));
  QTRY(rollback_compound_transaction(services, transaction_dir, journal));
  return remove_compound_transaction(services.file_io(), transaction_dir);
}

Result<std::size_t> recover_pending_compound_transactions(Services& services) {
  const fs::path root = services.profile().compound_recovery_dir();
  std::size_t count = 0;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(path_error_text(root, errno));
  } else {
    if (!S_ISDIR(st.st_mode)) return fail(path_to_text(root) + " is not a directory");
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return fail(path_error_text(root, ec));
    std::vector<std::string> issues;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        issues.push_back(path_error_text(root, ec));
        break;
      }
      const fs::path entry = it->path();
      std::error_code type_ec;
      const fs::file_status status = it->symlink_status(type_ec);
      if (type_ec) {
        issues.push_back(path_error_text(root, type_ec));
        continue;
      }
      if (!fs::is_directory(status)) continue;  // links and plain files are not transactions

      auto journal = read_recovery_journal(entry);
      if (!journal) {
        const fs::path journal_path = entry / kJournalFileName;
        struct stat js {};
        if (::lstat(journal_path.c_str(), &js) == 0) {
          issues.push_back(journal.error());
        } else if (errno == ENOENT) {
          if (int err = services.file_io().remove_tree(entry, Durability::journal))
            issues.push_back(journal.error() + "; cleanup: " + io_error_to_string(err));
        } else {
          issues.push_back(journal.error() + "; could not inspect " + path_error_text(journal_path, errno));
        }
        continue;
      }
      auto committed = db::has_compound_commit(services.catalog(), journal->transaction_id);
      if (!committed) {
        issues.push_back(journal->logical_file_name + ": " + committed.error());
        continue;
      }
      Status done = *committed ? remove_compound_transaction(services.file_io(), entry)
                               : rollback_compound_transaction(services, entry, *journal);
      if (done && !*committed) done = remove_compound_transaction(services.file_io(), entry);
      if (!done) {
        issues.push_back(journal->logical_file_name + ": " + done.error());
        continue;
      }
      ++count;
    }
    if (!issues.empty()) return fail("Compound metadata recovery is incomplete: " + join_texts(issues, " | "));
  }
  // As for relocations: no write unless a marker is there to clear.
  if (QTRY(db::has_any_compound_commit(services.catalog()))) QTRY(db::clear_compound_commits(services.catalog()));
  return count;
}

}  // namespace quillet::file_changes::compound_recovery
