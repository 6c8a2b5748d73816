#include "file_changes/compound_recovery/compound_rollback.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "file_changes/compound_recovery/compound_members.h"
#include "file_changes/compound_recovery/file_ops.h"
#include "file_changes/compound_recovery/messages.h"
#include "db/repository/ims_props/ims_props_documents.h"
#include "db/repository/metadata/commits.h"
#include "media/exiftool/batch_write.h"
#include "media/exiftool/embedded_read.h"
#include "media/exiftool/guarded_restore.h"
#include "media/exiftool/exiftool_leftover.h"
#include "media/exiftool/mie_restore.h"
#include "lib/atomic_write.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/never_stopped.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "sidecars/quillet_sidecar/ims_props_reader.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"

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

// Whether `held` is a state this operation itself can have left the member in: what
// it held before, what the operation wrote, or (a strip, between erasing and
// writing back) nothing at all. Compared as a write's read-back is.
bool passes_through(const RecoveryJournal& journal, const std::string& member_id, const models::AssetMetadata& held) {
  auto reads_as = [&held](const models::AssetMetadata& expected) {
    return media::exiftool::compare_written_metadata(expected, held).empty() ||
           media::exiftool::compare_written_metadata(media::exiftool::normalize_metadata_for_write(expected), held)
               .empty();
  };
  for (const models::AssetMetadata& previous : journal.previous_metadata)
    if (previous.asset_id == member_id && reads_as(previous)) return true;
  return reads_as(journal.target_metadata) || carries_nothing(held);
}

// The members another writer changed since this operation began.
Result<std::unordered_set<std::string>> members_changed_elsewhere(Services& services, const RecoveryJournal& journal) {
  std::unordered_set<std::string> changed;
  for (const auto& [id, held] : QTRY(read_previous_metadata(services.tools(), journal.members, never_stopped())))
    if (!passes_through(journal, id, held)) changed.insert(id);
  return changed;
}

// Writes the previous values back into every member this operation alone changed;
// gives the ids of the others.
Result<std::unordered_set<std::string>> rewrite_previous_metadata(Services& services, const RecoveryJournal& journal) {
  const media::exiftool::GuardedRestoreOutcome outcome = QTRY(media::exiftool::restore_embedded_metadata_guarded(
      services.tools(), journal.members, journal.previous_metadata,
      [&journal](const models::Asset& member, const models::AssetMetadata& held) {
        return passes_through(journal, member.id, held);
      }));
  std::unordered_set<std::string> written(outcome.written_ids.begin(), outcome.written_ids.end());
  std::unordered_set<std::string> changed(outcome.changed_ids.begin(), outcome.changed_ids.end());
  std::vector<std::string> missing;
  for (const models::Asset& member : journal.members)
    if (!written.count(member.id) && !changed.count(member.id)) missing.push_back(member.full_path);
  if (missing.empty() && outcome.errors.empty()) return changed;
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

// What the cut operation was writing beside its members, and what a killed
// rollback's byte restores left there: the temporaries of dead writers, which
// nothing else takes away until the program next writes in that folder.
void sweep_member_folders(FileIo& io, const RecoveryJournal& journal) {
  StaleTempSweep sweep;
  for (const models::Asset& member : journal.members)
    sweep.clear(io, sidecars::quillet_sidecar::quillet_sidecar_path(member));
  if (journal.sidecar) sweep.clear(io, journal.sidecar->original_path);
}

}  // namespace

Result<std::vector<std::string>> rollback_compound_transaction(Services& services, const fs::path& transaction_dir,
                                                               const RecoveryJournal& journal) {
  if (journal.version != kRecoveryJournalVersion)
    return fail("unsupported recovery journal version " + std::to_string(journal.version));
  // A write cut off by a kill (or an ExifTool that died) leaves its temporary
  // file, and ExifTool would refuse to put the members back. One still held open
  // is another writer's: rather than race it, the rollback fails and the next
  // recovery pass tries again.
  for (const models::Asset& member : journal.members)
    QTRY(media::exiftool::clear_exiftool_leftover(member.full_path));
  std::unordered_set<std::string> changed;
  if (journal.mie_backups.empty() && journal.exact_file_backups.empty()) {
    changed = QTRY(rewrite_previous_metadata(services, journal));
  } else {
    changed = QTRY(members_changed_elsewhere(services, journal));
    for (const MieBackup& entry : journal.mie_backups) {
      if (changed.count(entry.member_id)) continue;
      QTRY(media::exiftool::restore_metadata_from_mie_backup(services.tools(), transaction_dir / entry.backup_file,
                                                             entry.original_path, entry.was_empty));
    }
    for (const ExactFileBackup& entry : journal.exact_file_backups) {
      if (changed.count(entry.member_id)) continue;
      QTRY(restore_exact_copy(services.file_io(), transaction_dir, entry));
    }
  }
  // The other writer wrote the asset's `.ims-props` file along with its member.
  if (journal.sidecar && changed.empty()) QTRY(restore_ims_props(services, transaction_dir, *journal.sidecar));
  std::vector<std::string> left;
  for (const models::Asset& member : journal.members)
    if (changed.count(member.id)) left.push_back(coded_error(err::metadataChangedElsewhere, member.full_path));
  return left;
}

Result<std::vector<std::string>> rollback_compound_journal_at(Services& services, const fs::path& transaction_dir) {
  const RecoveryJournal journal = QTRY(read_recovery_journal(transaction_dir));
  std::vector<std::string> left = QTRY(rollback_compound_transaction(services, transaction_dir, journal));
  QTRY(remove_compound_transaction(services.file_io(), transaction_dir));
  return left;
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
      Status done = ok_status();
      if (*committed) {
        done = remove_compound_transaction(services.file_io(), entry);
      } else if (auto left = rollback_compound_transaction(services, entry, *journal); !left) {
        done = fail(left.error());
      } else {
        done = remove_compound_transaction(services.file_io(), entry);
        // The pass answers only whether it resolved everything (it runs before every
        // file change, at the start first): what the rollback left is told here.
        for (const std::string& file : *left) std::cerr << journal->logical_file_name << ": " << file << '\n';
      }
      if (!done) {
        issues.push_back(journal->logical_file_name + ": " + done.error());
        continue;
      }
      sweep_member_folders(services.file_io(), *journal);
      ++count;
    }
    if (!issues.empty()) return fail("Compound metadata recovery is incomplete: " + join_texts(issues, " | "));
  }
  // As for relocations: no write unless a marker is there to clear.
  if (QTRY(db::has_any_compound_commit(services.catalog()))) QTRY(db::clear_compound_commits(services.catalog()));
  return count;
}

}  // namespace quillet::file_changes::compound_recovery
