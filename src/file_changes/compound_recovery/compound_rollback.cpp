#include "file_changes/compound_recovery/compound_rollback.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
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

// Puts a backup's bytes back at `original` through a temporary sibling, a
// whole-file replacement flushed before its rename, with the mode the original had
// when its copy was made, narrowed to the one the file has now: a restore never
// leaves it more readable than the user left it. A journal that recorded no mode
// takes the backup's bits less the umask, which is what its restore always gave.
// Given `over`, the file the caller judged, the rename happens only while that file
// is still there: false, and nothing replaced, when another took its place or it
// changed while the bytes were copied.
Result<bool> restore_bytes(FileIo& io, const fs::path& backup, const std::string& original_path,
                           std::optional<std::uint32_t> mode, const std::optional<FileIdentity>& over = {}) {
  const fs::path original = original_path;
  const fs::path folder = original.parent_path();
  if (folder.empty()) return fail(original_path + ": missing parent directory");
  if (std::error_code ec = io.create_folders(folder, Durability::replace)) return fail(path_error_text(folder, ec));
  const std::optional<FileAtPath> before = QTRY(look_at_file(original));
  if (mode && before) mode = *mode & before->mode;
  const fs::path temp = restore_temp_path(io, folder, original);
  Result<bool> moved = [&]() -> Result<bool> {
    QTRY(copy_file_synced(io, Durability::replace, backup, temp,
                          mode ? platform::CopyMode::exactly(*mode) : platform::CopyMode::like_cp()));
    if (over) {
      const std::optional<FileAtPath> now = QTRY(look_at_file(original));
      if (!now || now->identity != *over) return false;
    }
    QTRY(atomic_replace_error(io, temp, original));
    return true;
  }();
  if (!moved || !*moved) (void)io.remove(temp, Durability::replace);
  return moved;
}

// What the file at a copied member's path is, by the identities its journal
// recorded.
enum class Standing {
  own,        // the original, or what one of the operation's writes left there
  elsewhere,  // another writer's
  unsure,     // maybe what a write whose end was never noted left there
};

// A file of a recorded identity is the operation's own. One of a recorded size and
// modification time on another inode is most likely a copy that kept the times (a
// folder restored from a backup or synced back), and too like it to be refused.
// The last file recorded, changed since on its inode, was changed in place, which
// neither ExifTool nor a restore ever does; an earlier one's inode may since have
// been given to the next file ExifTool made. Any other file is another writer's
// when the operation wrote the file no more, or when ExifTool was cut while
// writing it (its temporary file was beside it): that write never replaced it, so
// it should still be the last file recorded. Otherwise it may be what ExifTool left
// as the operation was cut, before the operation could note it.
Standing standing_of(const ExactFileBackup& entry, const FileIdentity& now, bool cut_mid_write) {
  std::vector<const FileIdentity*> recorded{&*entry.identity};
  for (const FileIdentity& w : entry.written) recorded.push_back(&w);
  bool kept_times = false;
  for (const FileIdentity* r : recorded) {
    if (*r == now) return Standing::own;
    kept_times = kept_times || (r->size == now.size && r->modified_seconds == now.modified_seconds &&
                                r->modified_nanoseconds == now.modified_nanoseconds);
  }
  if (kept_times) return Standing::unsure;
  if (recorded.back()->inode == now.inode || entry.writes_ended || cut_mid_write) return Standing::elsewhere;
  return Standing::unsure;
}

// Puts a member's bytes back from its copy, or leaves the file that stands there
// (false). A journal that recorded no identity restores as it always did. A file
// that already holds the copy's bytes takes them again whoever put it there: a
// killed restore's own leaves that. Where the journal cannot tell, the caller's
// judgement by metadata stands. A member found gone here was not gone from a folder
// that could be listed: the rollback fails, to be tried again.
Result<bool> restore_exact_copy(FileIo& io, const fs::path& transaction_dir, const ExactFileBackup& entry,
                                bool cut_mid_write) {
  const fs::path backup = transaction_dir / entry.backup_file;
  std::optional<FileIdentity> over;
  if (entry.identity) {
    const std::optional<FileAtPath> now = QTRY(look_at_file(entry.original_path));
    if (!now) return fail(path_error_text(entry.original_path, ENOENT));
    if (standing_of(entry, now->identity, cut_mid_write) == Standing::elsewhere &&
        !QTRY(files_equal_chunked(backup, entry.original_path)))
      return false;
    over = now->identity;
  }
  if (!QTRY(restore_bytes(io, backup, entry.original_path, entry.mode, over))) return false;
  if (!QTRY(files_equal_chunked(backup, entry.original_path)))
    return fail(entry.original_path + ": byte-level recovery verification failed");
  return true;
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

// Whether only another writer can have left what is at the member's path: it is no
// longer a regular file there (looked at without following links; this program's
// writes leave nothing else), while its folder can be listed. A folder that cannot
// be (an unplugged disk, a lost mount) says nothing of the file, which may come
// back with it.
bool gone_elsewhere(const models::Asset& member) {
  struct stat st {};
  if (::lstat(member.full_path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  const fs::path folder = fs::path(member.full_path).parent_path();
  if (folder.empty()) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return false;
  for (;;) {
    errno = 0;
    if (::readdir(dir.get()) == nullptr) return errno == 0;
  }
}

// One transaction on its way back.
struct PendingRollback {
  const JournalAt* at = nullptr;
  // The transaction without the members the write never reached, when it had
  // such: what `at` then points to.
  std::unique_ptr<JournalAt> reached;
  std::unordered_set<std::string> changed;  // members left as another writer made them
  std::vector<models::Asset> present;       // members still at their path, member order
  std::unordered_set<std::string> cut_mid_write;  // members an ExifTool left its temporary file beside
};

// The journal without the members in `untouched`, and without their records and
// backup copies.
std::unique_ptr<JournalAt> without_members(const JournalAt& at, const std::unordered_set<std::string>& untouched) {
  auto trimmed = std::make_unique<JournalAt>(at);
  RecoveryJournal& journal = trimmed->journal;
  const auto untouched_id = [&untouched](const std::string& id) { return untouched.count(id) > 0; };
  std::erase_if(journal.members, [&](const models::Asset& m) { return untouched_id(m.id); });
  std::erase_if(journal.previous_metadata, [&](const models::AssetMetadata& m) { return untouched_id(m.asset_id); });
  std::erase_if(journal.mie_backups, [&](const MieBackup& b) { return untouched_id(b.member_id); });
  std::erase_if(journal.exact_file_backups, [&](const ExactFileBackup& b) { return untouched_id(b.member_id); });
  return trimmed;
}

// What comes before anything is put back: the journal's version, the members the
// write never reached (left out), the temporary files of a write cut off by a
// kill (or an ExifTool that died), which would make ExifTool refuse the members,
// and the members gone from their paths. A member whose temporary file must stay
// (another writer's, or all that is left of a member gone) is left to that writer
// as one changed elsewhere: it neither races it nor keeps the transaction, and so
// every later file change of the profile, waiting.
Result<PendingRollback> prepare_rollback(const media::exiftool::ExifToolWriteLock& lock, const JournalAt& at,
                                         const std::unordered_set<std::string>& untouched) {
  if (at.journal.version != kRecoveryJournalVersion)
    return fail("unsupported recovery journal version " + std::to_string(at.journal.version));
  PendingRollback pending;
  pending.at = &at;
  if (std::any_of(at.journal.members.begin(), at.journal.members.end(),
                  [&](const models::Asset& m) { return untouched.count(m.id) > 0; })) {
    pending.reached = without_members(at, untouched);
    pending.at = pending.reached.get();
  }
  for (const models::Asset& member : pending.at->journal.members) {
    if (struct stat st {}; ::lstat(media::exiftool::exiftool_leftover_path(member.full_path).c_str(), &st) == 0)
      pending.cut_mid_write.insert(member.id);
    const std::optional<std::string> stays = QTRY(lock.clear_leftover(member.full_path));
    if (stays) std::cerr << *stays << '\n';
    if (stays || gone_elsewhere(member)) {
      pending.changed.insert(member.id);
    } else {
      pending.present.push_back(member);
    }
  }
  return pending;
}

bool rewrites_fields_only(const RecoveryJournal& journal) {
  return journal.mie_backups.empty() && journal.exact_file_backups.empty();
}

// The members a restore from backup copies leaves because another writer changed
// them, then the restores of the others, each of which may find one more such.
Status restore_from_backups(Services& services, PendingRollback& pending) {
  const RecoveryJournal& journal = pending.at->journal;
  for (const auto& [id, held] : QTRY(read_previous_metadata(services.tools(), pending.present, services.exit_token())))
    if (!passes_through(journal, id, held)) pending.changed.insert(id);
  for (const MieBackup& entry : journal.mie_backups) {
    if (pending.changed.count(entry.member_id)) continue;
    QTRY(media::exiftool::restore_metadata_from_mie_backup(services.tools(), pending.at->transaction_dir / entry.backup_file,
                                                           entry.original_path, entry.was_empty));
  }
  for (const ExactFileBackup& entry : journal.exact_file_backups) {
    if (pending.changed.count(entry.member_id)) continue;
    if (!QTRY(restore_exact_copy(services.file_io(), pending.at->transaction_dir, entry,
                                 pending.cut_mid_write.count(entry.member_id) > 0)))
      pending.changed.insert(entry.member_id);
  }
  return ok_status();
}

// What one guarded restore made of the transactions it was given.
struct BatchRewrite {
  std::vector<Status> outcomes;  // each transaction's, in the order given
  // The run failed in a way that is no member's own: its error (a signal that
  // ended it, an answer that does not read, ExifTool missing), or a member it left
  // that nothing accounts for (an exit status with a line naming no file). Nothing
  // then says that the transactions it did not verify would fail without the others.
  bool failed_as_a_whole = false;
};

// Writes the previous values back into every member that these transactions alone
// changed, all in one guarded restore; the others join each transaction's changed
// members. Each transaction's own outcome; when the restore fails before it can
// account for any member, that error is each one's and nothing was noted.
BatchRewrite rewrite_previous_metadata(Services& services, const std::vector<PendingRollback*>& batch) {
  std::vector<models::Asset> members;
  std::vector<models::AssetMetadata> records;
  std::unordered_map<std::string, std::size_t> owner;  // member id -> its transaction in the batch
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const RecoveryJournal& journal = batch[i]->at->journal;
    members.insert(members.end(), batch[i]->present.begin(), batch[i]->present.end());
    records.insert(records.end(), journal.previous_metadata.begin(), journal.previous_metadata.end());
    for (const models::Asset& m : batch[i]->present) owner.emplace(m.id, i);
  }
  Result<media::exiftool::GuardedRestoreOutcome> restored = media::exiftool::restore_embedded_metadata_guarded(
      services.tools(), members, records,
      [&](const models::Asset& member, const models::AssetMetadata& held) {
        return passes_through(batch[owner.at(member.id)]->at->journal, member.id, held);
      },
      services.exit_token());
  BatchRewrite rewrite;
  if (!restored) {
    rewrite.outcomes.assign(batch.size(), fail(restored.error()));
    rewrite.failed_as_a_whole = true;
    return rewrite;
  }
  const media::exiftool::GuardedRestoreOutcome& outcome = *restored;
  rewrite.failed_as_a_whole = !outcome.unexplained_ids.empty();

  const std::unordered_set<std::string> written(outcome.written_ids.begin(), outcome.written_ids.end());
  const std::unordered_set<std::string> unexplained(outcome.unexplained_ids.begin(), outcome.unexplained_ids.end());
  std::vector<std::vector<std::string>> errors(batch.size());
  for (const media::exiftool::MemberError& e : outcome.errors) errors[owner.at(e.member_id)].push_back(e.text);
  for (const std::string& id : outcome.changed_ids) batch[owner.at(id)]->changed.insert(id);
  rewrite.outcomes.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::vector<std::string> missing;
    bool unaccounted = false;
    for (const models::Asset& member : batch[i]->at->journal.members) {
      if (written.count(member.id) || batch[i]->changed.count(member.id)) continue;
      missing.push_back(member.full_path);
      unaccounted = unaccounted || unexplained.count(member.id);
    }
    if (unaccounted && !outcome.run_error.empty()) errors[i].push_back(outcome.run_error);
    if (missing.empty() && errors[i].empty()) {
      rewrite.outcomes.push_back(ok_status());
    } else {
      rewrite.outcomes.push_back(fail("embedded rollback was not verified; missing: " + join_texts(missing, ", ") +
                                      "; errors: " + join_texts(errors[i], " | ")));
    }
  }
  return rewrite;
}

Status restore_ims_props(Services& services, const fs::path& transaction_dir, const SidecarBackup& sidecar) {
  const fs::path backup = transaction_dir / sidecar.backup_file;
  QTRY(restore_bytes(services.file_io(), backup, sidecar.original_path, sidecar.mode));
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

RollbackOutcomes rollback_compound_transactions(Services& services, const std::vector<JournalAt>& transactions,
                                                const std::unordered_set<std::string>& untouched) {
  RollbackOutcomes outcomes(transactions.size(), std::vector<std::string>{});
  // Until the last ExifTool run of the rollback. Its wait ends with the program, as
  // those runs do: a rollback cut so keeps its journal for the next start. (The
  // rollback inside a write holds its write's folders already and waits for none.)
  std::vector<std::string> member_files;
  for (const JournalAt& at : transactions)
    for (const models::Asset& m : at.journal.members) member_files.push_back(m.full_path);
  Result<media::exiftool::ExifToolWriteLock> lock =
      media::exiftool::ExifToolWriteLock::take(member_files, services.exit_token());
  if (!lock) {
    for (auto& outcome : outcomes) outcome = fail(lock.error());
    return outcomes;
  }
  std::vector<std::optional<PendingRollback>> pending(transactions.size());
  const auto fail_at = [&](std::size_t i, Status failed) {
    outcomes[i] = failed.take_error();
    pending[i].reset();
  };
  // The rewrites go together, but for a transaction naming a member that an
  // earlier one in the run names too (one run writes a file once): it goes alone.
  std::vector<std::size_t> together, alone;
  std::unordered_set<std::string> batched;
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    Result<PendingRollback> prepared = prepare_rollback(*lock, transactions[i], untouched);
    if (!prepared) {
      outcomes[i] = prepared.take_error();
      continue;
    }
    pending[i] = std::move(*prepared);
    if (!rewrites_fields_only(transactions[i].journal)) {
      if (Status restored = restore_from_backups(services, *pending[i]); !restored) fail_at(i, std::move(restored));
      continue;
    }
    bool shared = false;
    for (const models::Asset& m : pending[i]->present) shared = shared || batched.count(m.id);
    if (shared) {
      alone.push_back(i);
      continue;
    }
    for (const models::Asset& m : pending[i]->present) batched.insert(m.id);
    together.push_back(i);
  }
  // The one rule for what a shared run leaves: when it failed as a whole, whatever
  // the reason, each transaction it did not verify goes alone, and only one whose
  // own rewrite fails keeps its folder. A failure that is a member's own stands.
  // Gives the transactions to try again alone.
  const auto rewrite = [&](const std::vector<std::size_t>& which) {
    std::vector<PendingRollback*> batch;
    for (std::size_t i : which) batch.push_back(&*pending[i]);
    BatchRewrite rewritten = rewrite_previous_metadata(services, batch);
    const bool again = rewritten.failed_as_a_whole && which.size() > 1;
    std::vector<std::size_t> retry;
    for (std::size_t k = 0; k < which.size(); ++k) {
      if (rewritten.outcomes[k]) continue;
      if (again) {
        retry.push_back(which[k]);
      } else {
        fail_at(which[k], std::move(rewritten.outcomes[k]));
      }
    }
    return retry;
  };
  if (!together.empty()) {
    const std::vector<std::size_t> retry = rewrite(together);
    alone.insert(alone.begin(), retry.begin(), retry.end());
  }
  for (std::size_t i : alone) rewrite({i});

  for (std::size_t i = 0; i < transactions.size(); ++i) {
    if (!pending[i]) continue;
    const RecoveryJournal& journal = transactions[i].journal;
    const std::unordered_set<std::string>& changed = pending[i]->changed;
    // The other writer wrote the asset's `.ims-props` file along with its member.
    if (journal.sidecar && changed.empty()) {
      if (Status restored = restore_ims_props(services, transactions[i].transaction_dir, *journal.sidecar); !restored) {
        fail_at(i, std::move(restored));
        continue;
      }
    }
    std::vector<std::string> left;
    for (const models::Asset& member : journal.members)
      if (changed.count(member.id)) left.push_back(coded_error(err::metadataChangedElsewhere, member.full_path));
    outcomes[i] = std::move(left);
  }
  return outcomes;
}

RollbackOutcomes rollback_compound_journals_at(Services& services, const std::vector<fs::path>& transaction_dirs,
                                               const std::unordered_set<std::string>& untouched) {
  RollbackOutcomes outcomes(transaction_dirs.size(), std::vector<std::string>{});
  std::vector<JournalAt> readable;
  std::vector<std::size_t> place;  // index in transaction_dirs of each readable journal
  for (std::size_t i = 0; i < transaction_dirs.size(); ++i) {
    Result<RecoveryJournal> journal = read_recovery_journal(transaction_dirs[i]);
    if (!journal) {
      outcomes[i] = journal.take_error();
      continue;
    }
    readable.push_back(JournalAt{transaction_dirs[i], std::move(*journal)});
    place.push_back(i);
  }
  RollbackOutcomes rolled = rollback_compound_transactions(services, readable, untouched);
  for (std::size_t k = 0; k < readable.size(); ++k) {
    Result<std::vector<std::string>>& outcome = outcomes[place[k]];
    outcome = std::move(rolled[k]);
    if (!outcome) continue;
    if (Status removed = remove_compound_transaction(services.file_io(), readable[k].transaction_dir); !removed)
      outcome = removed.take_error();
  }
  return outcomes;
}

Result<std::vector<std::string>> rollback_compound_journal_at(Services& services, const fs::path& transaction_dir) {
  return std::move(rollback_compound_journals_at(services, {transaction_dir}).front());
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
    std::vector<JournalAt> uncommitted;
    std::vector<std::size_t> issue_slot;  // the place in `issues` of each one's issue, if it has one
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
      if (*committed) {
        if (Status removed = remove_compound_transaction(services.file_io(), entry); !removed) {
          issues.push_back(journal->logical_file_name + ": " + removed.error());
          continue;
        }
        sweep_member_folders(services.file_io(), *journal);
        ++count;
        continue;
      }
      // Rolled back together with the others, after the listing; its issue keeps
      // its place among them.
      uncommitted.push_back(JournalAt{entry, std::move(*journal)});
      issue_slot.push_back(issues.size());
      issues.emplace_back();
    }
    const RollbackOutcomes rolled = rollback_compound_transactions(services, uncommitted);
    for (std::size_t k = 0; k < uncommitted.size(); ++k) {
      const RecoveryJournal& journal = uncommitted[k].journal;
      Status done = ok_status();
      if (!rolled[k]) {
        done = fail(rolled[k].error());
      } else {
        done = remove_compound_transaction(services.file_io(), uncommitted[k].transaction_dir);
        // The pass answers only whether it resolved everything (it runs before every
        // file change, at the start first): what the rollback left is told here.
        for (const std::string& file : *rolled[k]) std::cerr << journal.logical_file_name << ": " << file << '\n';
      }
      if (!done) {
        issues[issue_slot[k]] = journal.logical_file_name + ": " + done.error();
        continue;
      }
      sweep_member_folders(services.file_io(), journal);
      ++count;
    }
    std::erase_if(issues, [](const std::string& issue) { return issue.empty(); });
    if (!issues.empty()) return fail("Compound metadata recovery is incomplete: " + join_texts(issues, " | "));
  }
  // As for relocations: no write unless a marker is there to clear.
  if (QTRY(db::has_any_compound_commit(services.catalog()))) QTRY(db::clear_compound_commits(services.catalog()));
  return count;
}

}  // namespace quillet::file_changes::compound_recovery
