/*
 * Finishes or undoes relocations whose journal is still on disk. The commit marker in the catalog
 * decides the direction: with it the files go on to their destinations, without it back to their
 * sources. Each file is first looked up at its source, staging and destination paths, so a run
 * that was itself cut short can be repeated. The journal goes only after the files are in place
 * and their folders flushed, and the marker only after the journal. The same two rollers serve the
 * pass over all pending folders, the resolving of one transaction by id and the rollback by
 * journal handle.
 */
#include "file_changes/relocation_recovery/relocation_recovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "db/repository/assets/relocation_commits.h"
#include "file_changes/transaction_folders.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::file_changes::relocation_recovery {

QUILLET_JSON_RECORD_DEFINE(RelocationMemberDiagnostic,
    field<&Self::source>("source"),
    field<&Self::staging>("staging"),
    field<&Self::destination>("destination"),
    field<&Self::location>("location"));

QUILLET_JSON_RECORD_DEFINE(RelocationRecoveryDiagnostic,
    field<&Self::transaction_id>("transactionId"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::logical_file_name>("logicalFileName"),
    field<&Self::committed>("committed"),
    field<&Self::recommended_action>("recommendedAction"),
    field<&Self::files>("files"),
    field<&Self::errors>("errors"));

namespace fs = std::filesystem;

namespace {

// Where a member stands: at exactly one of its three paths, or blocking.
struct MemberPlace {
  bool at_source = false;
  bool at_staging = false;
  bool at_destination = false;
  // Exactly 1 is the only count that can be worked with: 0 means the file is lost from view, and 2
  // or 3 leave open which copy is the right one.
  int count() const { return int(at_source) + int(at_staging) + int(at_destination); }
  std::string_view location() const {
    if (count() > 1) return "ambiguous";
    if (at_source) return "source";
    if (at_staging) return "staging";
    if (at_destination) return "destination";
    return "missing";
  }
};

// Three separate folder listings; an error in one of them fails the whole lookup, so an unreadable
// folder is not mistaken for a missing file.
Result<MemberPlace> place_of(const RelocationMove& move, const fs::path& staging) {
  MemberPlace place;
  place.at_source = QTRY(locate_relocation_member(move.source));
  place.at_staging = QTRY(locate_relocation_member(staging));
  place.at_destination = QTRY(locate_relocation_member(move.destination));
  return place;
}

// The version must match exactly, and the id stored in the document must be the one stored in its
// plan.
bool journal_is_supported(const LoadedRelocationJournal& loaded) {
  return loaded.journal.version == models::kRelocationJournalVersion &&
         loaded.journal.transaction_id == loaded.plan.transaction_id;
}

// The transaction folders of the recovery root in listing order; none when the
// root does not exist.
Result<std::vector<fs::path>> transaction_folders(const fs::path& root) {
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) {
    // No recovery root means that nothing is pending, while other errors are reported, as journals
    // could be there unseen.
    if (errno == ENOENT) return std::vector<fs::path>{};
    return fail(path_error_text(root, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(path_to_text(root) + " is not a directory");
  // The list is complete before a caller acts on it, so callers can remove folders while they walk
  // through it. Plain files in the root, and entries whose type cannot be read, are left out.
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) folders.push_back(it->path());
  }
  // A failed increment also ends the loop, so the code is checked here to tell a broken listing
  // from a finished one.
  if (ec) return fail(path_error_text(root, ec));
  return folders;
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace

Result<bool> locate_relocation_member(const fs::path& path) {
  // A path without a file name or a parent cannot name a member and counts as not there.
  if (!path.has_filename() || !path.has_parent_path()) return false;
  fs::path parent = path.parent_path();
  struct stat st{};
  if (::stat(parent.c_str(), &st) != 0) {
    // ENOTDIR means that some part of the parent path is a file, so nothing can exist below it.
    // Other errors, such as a denied access, leave the question open and are passed on.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(path_error_text(parent, errno));
  }
  if (!S_ISDIR(st.st_mode)) return false;
  // Listed rather than looked up: a drive that ignores letter case would answer
  // for Photo.jpg when asked about photo.jpg.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.c_str()), ::closedir);
  if (!dir) return fail(path_error_text(parent, errno));
  const std::string name = path.filename().native();
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(path_error_text(parent, errno));
      return false;
    }
    // Names are compared byte by byte, and an entry of any kind counts, a folder or a dangling
    // link included.
    if (name == entry->d_name) return true;
  }
}

// The target folder is checked first so that a missing one is named in the error; it is not
// created here.
Status move_relocation_member(FileIo& io, const fs::path& from, const fs::path& to) {
  if (!to.has_parent_path()) return fail("Destination has no parent: " + path_to_text(to));
  fs::path parent = to.parent_path();
  struct stat st{};
  if (::stat(parent.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail("Destination folder is missing: " + path_to_text(parent));
    return fail(path_error_text(parent, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("Destination parent is not a directory: " + path_to_text(parent));
  return rename_relocation_file(io, from, to);
}

Status roll_relocation_forward(FileIo& io, const RelocationPlan& plan) {
  // staging[i] belongs to plan.moves[i]. The names are worked out again from the plan, so they
  // have to come out the same as when the files were moved.
  std::vector<fs::path> staging = temporary_paths_for_moves(plan);
  // The folders the moves change: flushed before the caller removes the journal.
  std::set<fs::path> moved;
  for (size_t i = 0; i < plan.moves.size(); ++i) {
    const RelocationMove& move = plan.moves[i];
    MemberPlace place = QTRY(place_of(move, staging[i]));
    if (place.count() > 1)
      return fail("Committed relocation member exists at multiple paths: " + path_to_text(move.destination));
    // Makes the roll repeatable: a file that has arrived is left alone, one in staging takes the
    // last step, and one at its source takes both.
    if (place.at_destination) continue;
    if (place.at_source) {
      // Goes through the staging name even here, so an interruption between the two renames leaves
      // the file at a path that the next run looks at.
      QTRY(move_relocation_member(io, move.source, staging[i]));
      moved.insert(move.source.parent_path());
    } else if (!place.at_staging) {
      return fail("Committed relocation member is missing: " + path_to_text(move.destination));
    }
    QTRY(move_relocation_member(io, staging[i], move.destination));
    moved.insert(staging[i].parent_path());
    moved.insert(move.destination.parent_path());
  }
  // A second look at the disk after all moves: a later move could have disturbed an earlier
  // result, and success lets the caller delete the journal.
  for (const RelocationMove& move : plan.moves)
    if (!QTRY(locate_relocation_member(move.destination)))
      return fail("Relocation commit verification failed: " + path_to_text(move.destination));
  return flush_relocation_folders(io, moved);
}

Status roll_relocation_back(FileIo& io, const RelocationPlan& plan) {
  std::vector<fs::path> staging = temporary_paths_for_moves(plan);
  // The folders the moves change: flushed before the caller removes the journal.
  std::set<fs::path> moved;
  // Runs backwards, undoing the last move first: with three moves i takes 2, 1, 0, and with none
  // the body is not entered. The test comes before the decrement because size_t has no negative
  // values.
  for (size_t i = plan.moves.size(); i-- > 0;) {
    const RelocationMove& move = plan.moves[i];
    MemberPlace place = QTRY(place_of(move, staging[i]));
    if (place.count() > 1)
      return fail("Relocation member exists at multiple paths: " + path_to_text(move.source));
    // Mirror of the forward roll: a file at its source is done, one in staging needs one rename,
    // and one at its destination needs two.
    if (place.at_source) continue;
    if (place.at_destination) {
      QTRY(move_relocation_member(io, move.destination, staging[i]));
      moved.insert(move.destination.parent_path());
    } else if (!place.at_staging) {
      return fail("Relocation member is missing from source, staging and destination: " + path_to_text(move.source));
    }
    QTRY(move_relocation_member(io, staging[i], move.source));
    moved.insert(staging[i].parent_path());
    moved.insert(move.source.parent_path());
  }
  for (const RelocationMove& move : plan.moves)
    if (!QTRY(locate_relocation_member(move.source)))
      return fail("Relocation rollback verification failed: " + path_to_text(move.source));
  return flush_relocation_folders(io, moved);
}

Status complete_relocation_rollback(FileIo& io, const RelocationJournalHandle& handle) {
  // The plan comes from the journal on disk, not from the caller's memory. If the roll fails, the
  // journal stays and a later recovery can try again.
  LoadedRelocationJournal loaded = QTRY(read_relocation_journal(handle.folder));
  QTRY(roll_relocation_back(io, loaded.plan));
  return remove_relocation_journal(io, handle.folder);
}

Result<std::vector<RelocationRecoveryDiagnostic>> diagnose_relocation_recovery(const fs::path& recovery_root,
                                                                               db::CatalogPool& pool) {
  std::vector<RelocationRecoveryDiagnostic> out;
  for (const fs::path& folder : QTRY(transaction_folders(recovery_root))) {
    RelocationRecoveryDiagnostic d;
    auto loaded = read_relocation_journal(folder);
    if (!loaded) {
      // Without a readable journal the folder name is the only id at hand, and no file can be
      // listed.
      d.transaction_id = path_to_text(folder.filename());
      d.logical_file_name = "Unreadable relocation journal";
      d.recommended_action = "blocked";
      d.errors.push_back(std::string(loaded.error()));
      out.push_back(std::move(d));
      continue;
    }
    d.transaction_id = loaded->journal.transaction_id;
    d.created_at_utc = loaded->journal.created_at_utc;
    d.logical_file_name = loaded->journal.logical_file_name;
    if (!journal_is_supported(*loaded)) d.errors.push_back(coded_error_code_only(err::recoveryJournalUnsupported));
    auto committed = db::has_relocation_commit(pool, loaded->journal.transaction_id);
    // If the lookup fails, `committed` stays unset, which is a third state next to true and false
    // and leads to "retry" below.
    if (committed)
      d.committed = *committed;
    else
      d.errors.push_back(coded_error(err::recoveryCommitLookup, committed.error()));
    std::vector<fs::path> staging = temporary_paths_for_moves(loaded->plan);
    bool blocked = false;
    for (size_t i = 0; i < loaded->plan.moves.size(); ++i) {
      const RelocationMove& move = loaded->plan.moves[i];
      MemberPlace place = QTRY(place_of(move, staging[i]));
      // One misplaced member blocks the transaction as a whole, but the loop goes on so that the
      // report lists the place of every file.
      blocked = blocked || place.count() != 1;
      // Filled by position in the field order source, staging, destination, location.
      d.files.push_back({path_to_text(move.source), path_to_text(staging[i]), path_to_text(move.destination),
                         std::string(place.location())});
    }
    if (blocked) {
      d.errors.push_back(coded_error_code_only(err::recoveryMembersMissing));
      d.recommended_action = "blocked";
    } else if (!d.committed) {
      d.recommended_action = "retry";
    } else {
      // Members that each stand at one place can be moved either way, so the marker alone picks
      // the action: "finalize" when it is there, "rollback" when it is not.
      d.recommended_action = *d.committed ? "finalize" : "rollback";
    }
    out.push_back(std::move(d));
  }
  return out;
}

Status resolve_relocation_transaction(FileIo& io, const fs::path& recovery_root, db::CatalogPool& pool,
                                      FilesystemMutationLock& lock, std::string_view transaction_id,
                                      std::string_view action) {
  fs::path id_path(transaction_id);
  // The id becomes a single folder name below the recovery root. Ids such as "..", "a/b" or an
  // empty one would lead to another folder and are refused before the disk is touched.
  if (transaction_id.empty() || transaction_id == "." || transaction_id == ".." ||
      transaction_id.find_first_of("/\\") != std::string_view::npos || id_path.has_root_path())
    return fail_code_only(err::recoveryInvalidTransaction);
  // Kept in a variable up to the return, so that the checks, the moves and the removal below all
  // run while it is held.
  auto held = lock.acquire_for_recovery();
  fs::path folder = recovery_root / id_path;
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail("Relocation journal was not found: " + std::string(transaction_id));
    return fail(path_error_text(folder, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("Relocation journal is not a directory: " + path_to_text(folder));
  LoadedRelocationJournal loaded = QTRY(read_relocation_journal(folder));
  // The folder was found by the requested id, so folder name, document and plan must all carry the
  // same id before a file is moved.
  if (loaded.journal.transaction_id != transaction_id || loaded.plan.transaction_id != transaction_id)
    return fail_code_only(err::recoveryJournalMismatch);
  bool committed = QTRY(db::has_relocation_commit(pool, transaction_id));
  // "retry" follows the marker in either direction; the other two actions name a direction and are
  // refused when the marker says otherwise.
  if (action == "retry") {
    QTRY(committed ? roll_relocation_forward(io, loaded.plan) : roll_relocation_back(io, loaded.plan));
  } else if (action == "rollback") {
    if (committed) return fail("Rollback is disabled because SQLite committed this relocation.");
    QTRY(roll_relocation_back(io, loaded.plan));
  } else if (action == "finalize") {
    if (!committed) return fail_code_only(err::recoveryNotCommitted);
    QTRY(roll_relocation_forward(io, loaded.plan));
  } else {
    return fail_code_only(err::recoveryUnknownAction);
  }
  // The journal goes before the marker. In the other order, a stop in between would leave a
  // journal without its marker, and the next pass would roll a committed relocation back. A marker
  // left behind does no such harm and is cleared by a later pass without problems, so the result
  // of its deletion is ignored.
  if (std::error_code ec = remove_transaction_folder(io, folder, {"journal.json"}))
    return fail(path_error_text(folder, ec));
  (void)db::delete_relocation_commit(pool, transaction_id);
  return {};
}

Result<std::uint64_t> pending_relocation_recovery_error(FileIo& io, const fs::path& recovery_root,
                                                        db::CatalogPool& pool) {
  // Problems are collected rather than returned at once, so one blocked transaction does not keep
  // the others from being recovered.
  std::vector<std::string> problems;
  std::uint64_t recovered = 0;
  for (const fs::path& folder : QTRY(transaction_folders(recovery_root))) {
    auto loaded = read_relocation_journal(folder);
    if (!loaded) {
      // A folder without journal.json never got past its journal write: no file moved.
      fs::path journal_path = folder / "journal.json";
      std::error_code ec;
      fs::file_status st = fs::symlink_status(journal_path, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        problems.push_back(fmt::format("{}; could not inspect {}", loaded.error(), path_error_text(journal_path, ec)));
      } else if (fs::exists(st)) {
        // A journal that exists but cannot be read is kept and reported, as files may already have
        // moved under it.
        problems.push_back(std::string(loaded.error()));
      } else {
        // Clears the whole folder, whatever an unfinished journal write left in it, and does not
        // count as a recovery.
        if (int err = io.remove_tree(folder, Durability::journal))
          problems.push_back(fmt::format("{}; cleanup: {}", loaded.error(), path_error_text(folder, err)));
      }
      continue;
    }
    const std::string& name = loaded->journal.logical_file_name;
    if (!journal_is_supported(*loaded)) {
      problems.push_back(name + ": unsupported or inconsistent relocation journal");
      continue;
    }
    auto committed = db::has_relocation_commit(pool, loaded->journal.transaction_id);
    // Without an answer from the catalog the direction is unknown, so no file is moved and the
    // journal stays.
    if (!committed) {
      problems.push_back(name + ": " + std::string(committed.error()));
      continue;
    }
    Status rolled = *committed ? roll_relocation_forward(io, loaded->plan) : roll_relocation_back(io, loaded->plan);
    if (!rolled) {
      problems.push_back(name + ": " + std::string(rolled.error()));
      continue;
    }
    if (std::error_code ec = remove_transaction_folder(io, folder, {"journal.json"})) {
      problems.push_back(name + ": " + path_error_text(folder, ec));
      continue;
    }
    // What dead writers left beside the files it moved, on either side: the
    // temporaries of writes to those names (their sidecars'), and the folders'
    // staging and restore temporaries.
    StaleTempSweep sweep;
    for (const RelocationMove& move : loaded->plan.moves) {
      sweep.clear(io, move.source);
      sweep.clear(io, move.destination);
    }
    // Counts transactions that were rolled and whose journal is gone, not files.
    ++recovered;
  }
  // One problem fails the whole call, even if other folders were recovered. Returning here also
  // keeps the markers, which the remaining journals need to be rolled in the right direction next
  // time.
  if (!problems.empty()) return fail("Asset relocation recovery is incomplete: " + joined(problems, " | "));
  // Only a marker that is there is cleared: this runs before every file change, and
  // a write, even one that finds nothing to delete, fails on a full disk.
  if (QTRY(db::has_any_relocation_commit(pool))) QTRY(db::clear_relocation_commits(pool));
  return recovered;
}

Result<std::uint64_t> recover_interrupted_relocations(Services& services) {
  return pending_relocation_recovery_error(services.file_io(), services.profile().relocation_recovery_dir(),
                                           services.catalog());
}

}  // namespace quillet::file_changes::relocation_recovery
