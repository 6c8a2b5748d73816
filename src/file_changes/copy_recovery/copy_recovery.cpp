#include "file_changes/copy_recovery/copy_recovery.h"

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/repository/assets/asset_rows.h"
#include "file_changes/copy_recovery/copy_journal.h"
#include "file_changes/delete_recovery/delete_journal.h"
#include "file_changes/transaction_folders.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "models/catalog/asset.h"
#include "services/services.h"
#include "sidecars/quillet_sidecar/index_apply.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_restoring.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::file_changes::copy_recovery {

namespace fs = std::filesystem;
namespace sc = sidecars::quillet_sidecar;
using delete_recovery::path_present;

namespace {

std::string joined_failures(const std::vector<std::string>& texts) { return fmt::format("{}", fmt::join(texts, " | ")); }

fs::path own_sidecar_of(const std::string& primary_path) {
  models::Asset copy;
  copy.full_path = primary_path;
  return sc::quillet_sidecar_path(copy);
}

// Staging files go; nothing was in place yet.
Status undo_staging(FileIo& io, const fs::path& folder, const CopyJournal& journal) {
  std::vector<std::string> failures;
  for (const CopyJournalFile& file : journal.files)
    if (int err = io.remove(file.staging, Durability::replace); err && err != ENOENT && err != ENOTDIR)
      failures.push_back(path_error_text(file.staging, err));
  if (!failures.empty())
    return fail(path_to_text(folder) + ": could not remove the staging files: " + joined_failures(failures));
  return ok_status();
}

// Puts each staged file still there in place; the destinations that hold this
// copy's files afterwards. A staging file whose destination another hand took
// meanwhile goes, and that destination is not the copy's.
Result<std::unordered_set<std::string>> place_staged_files(FileIo& io, const fs::path& folder,
                                                          const CopyJournal& journal) {
  std::unordered_set<std::string> placed;
  std::vector<std::string> failures;
  for (const CopyJournalFile& file : journal.files) {
    Result<bool> staged = path_present(file.staging);
    Result<bool> there = path_present(file.destination);
    if (!staged || !there) {
      failures.push_back(!staged ? staged.error() : there.error());
      continue;
    }
    if (!*staged) {
      if (*there) placed.insert(file.destination);
      continue;
    }
    // Both names of one file: a placing by link and unlink stopped in between.
    std::error_code same_ec;
    const bool linked = *there && fs::equivalent(file.staging, file.destination, same_ec);
    const int err = *there ? EEXIST : io.rename_no_replace(file.staging, file.destination, Durability::replace);
    if (err == 0) {
      placed.insert(file.destination);
    } else if (err == EEXIST) {
      if (int removed = io.remove(file.staging, Durability::replace); removed && removed != ENOENT)
        failures.push_back(path_error_text(file.staging, removed));
      else if (linked)
        placed.insert(file.destination);
    } else {
      failures.push_back(path_error_text(file.destination, err));
    }
  }
  if (!failures.empty())
    return fail(path_to_text(folder) + ": could not put the staged copies in place: " + joined_failures(failures));
  // The rows that follow name these files: their names reach the disk first. (A
  // folder that holds none of them may be gone: nothing to flush there.)
  if (!placed.empty()) {
    if (int err = io.flush_folder(journal.destination_folder, Durability::journal))
      return fail(path_error_text(journal.destination_folder, err));
  }
  return placed;
}

Status catalogue_copy(Services& services, sc::SidecarContext& sidecars, const CopyJournalCopy& copy) {
  sc::IndexApplyContext index{sidecars, services.tools(), services.profile().thumbnails_dir()};
  // The source is known; the copy history would guess it from the bytes.
  index.look_up_copy_history = false;
  std::optional<models::Asset> record = QTRY(sc::apply_native_sidecar(index, copy.primary_path));
  if (!record) return ok_status();  // not a media file the catalog keeps
  // Only another hand on the catalog takes the source away before this start.
  if (!QTRY(db::load_asset(services.catalog(), copy.source_asset_id))) return ok_status();
  return sc::copy_sidecar_metadata_to_asset(sidecars, copy.source_asset_id, record->id);
}

Status finish_copy(Services& services, const fs::path& folder, const CopyJournal& journal) {
  FileIo& io = services.file_io();
  const std::unordered_set<std::string> placed = QTRY(place_staged_files(io, folder, journal));
  sc::SidecarContext sidecars = sc::sidecar_context(services);
  std::vector<std::string> failures;
  for (const CopyJournalCopy& copy : journal.copies) {
    if (!placed.contains(copy.primary_path)) continue;
    if (Status done = catalogue_copy(services, sidecars, copy); !done)
      failures.push_back(copy.primary_path + ": " + done.error());
  }
  std::vector<fs::path> destinations;
  for (const CopyJournalFile& file : journal.files) destinations.emplace_back(file.destination);
  std::vector<std::string> forgotten = forget_missing_asset_files(services.catalog(), destinations);
  failures.insert(failures.end(), forgotten.begin(), forgotten.end());
  if (!failures.empty()) return fail(path_to_text(folder) + ": " + joined_failures(failures));
  // What the killed run was writing beside the copies: their sidecars' temporaries
  // and the staging and restore temporaries of dead writers.
  std::set<std::string> sidecar_names;
  for (const CopyJournalCopy& copy : journal.copies)
    sidecar_names.insert(own_sidecar_of(copy.primary_path).filename().native());
  StaleTempSweep().clear_matching(io, journal.destination_folder, [&](std::string_view name) {
    return sidecar_names.contains(std::string(name));
  });
  return ok_status();
}

// Settles one transaction folder: success when the folder is gone.
Status settle(Services& services, const fs::path& folder) {
  FileIo& io = services.file_io();
  const fs::path journal_path = folder / kCopyJournalFile;
  // No journal: the copy stopped before it could copy anything.
  if (!QTRY(path_present(journal_path))) return remove_copy_transaction(io, folder);
  CopyJournal journal = QTRY(read_copy_journal(journal_path));
  if (journal.version != kCopyJournalVersion)
    return fail(path_to_text(folder) + ": unsupported copy recovery journal version " +
                std::to_string(journal.version));
  if (QTRY(path_present(folder / kCopyStagedMarker)))
    QTRY(finish_copy(services, folder, journal));
  else {
    QTRY(undo_staging(io, folder, journal));
    remove_stale_fixed_prefix_temps(io, journal.destination_folder);
  }
  return remove_copy_transaction(io, folder);
}

}  // namespace

Result<std::size_t> finish_copy_recovery(Services& services) {
  std::vector<std::string> failures;
  std::size_t settled = 0;
  for (const fs::path& folder : QTRY(list_transaction_folders(services.profile().copy_recovery_dir(), failures))) {
    if (Status done = settle(services, folder); done)
      ++settled;
    else
      failures.push_back(done.error());
  }
  if (!failures.empty()) return fail("Asset copy recovery is incomplete: " + joined_failures(failures));
  return settled;
}

std::vector<std::string> forget_missing_asset_files(db::CatalogPool& pool, const std::vector<fs::path>& paths) {
  std::vector<std::string> failures;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const fs::path& path : paths) {
    Result<bool> present = path_present(path);
    if (!present) {
      failures.push_back(present.error());
      continue;
    }
    if (*present) continue;
    Result<std::optional<models::Asset>> row = db::find_asset_by_path(pool, path.native());
    if (!row) {
      failures.push_back(path_to_text(path) + ": " + row.error());
      continue;
    }
    if (*row && seen.insert((*row)->id).second) ids.push_back((*row)->id);
  }
  if (!ids.empty()) {
    if (Status deleted = db::delete_asset_rows(pool, ids); !deleted)
      failures.push_back("Catalog rollback: " + deleted.error());
  }
  return failures;
}

}  // namespace quillet::file_changes::copy_recovery
