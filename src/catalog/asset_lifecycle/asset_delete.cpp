/*
 * Deletes asset groups in two phases. The first resolves the ids to groups and collects their row
 * ids and the files still on disk. The second writes the journal, trashes the files, marks the
 * journal, deletes the rows and removes the journal, in that order, so a stop in between leaves a
 * record to resume from. When the trash call fails, trash_failure decides whether that journal is
 * dropped or kept.
 */
#include "catalog/asset_lifecycle/asset_delete.h"

#include <optional>
#include <unordered_set>
#include <utility>

#include "catalog/asset_lifecycle/asset_copy.h"
#include "db/repository/assets/asset_rows.h"
#include "file_changes/delete_recovery/delete_journal.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "models/catalog/asset_files.h"
#include "file_changes/relocation/relocation_planning.h"

namespace quillet::catalog::asset_lifecycle {

namespace fs = std::filesystem;

QUILLET_JSON_RECORD_DEFINE(DeleteAssetsResult,
    field<&Self::deleted_asset_ids>("deletedAssetIds"),
    field<&Self::deleted_files, json::Usize>("deletedFiles"));

namespace {

// After a failed trash call: some files gone means the delete must go on later;
// none gone means it can be abandoned as if it never started.
Error trash_failure(FileIo& io, const file_changes::delete_recovery::DeleteTransaction& transaction, const std::string& trash_error) {
  // Each journalled file was on disk when the list was built, so one missing now counts as moved
  // by the trash call. With a, b and c listed and b gone, the loop returns at b and the journal
  // stays. A failed check also keeps it, since what moved is then unknown.
  for (const std::string& file : transaction.journal.files) {
    Result<bool> present = existing_file_status(file);
    if (!present) return present.take_error();
    if (!*present)
      return fail(coded_error(err::deleteTrashFailed,
                              trash_error +
                                  ". Some files were already moved; the durable delete journal was retained for "
                                  "recovery."));
  }
  if (Status removed = file_changes::delete_recovery::remove_delete_transaction(io, transaction); !removed)
    return fail(coded_error(err::deleteTrashFailed, trash_error + ". Journal cleanup also failed: " + removed.error()));
  return fail(coded_error(err::deleteTrashFailed, trash_error + "."));
}

}  // namespace

Result<DeleteAssetsResult> delete_assets(const file_changes::FileMutation& mutation, db::CatalogPool& pool,
                                         const fs::path& recovery_dir,
                                         const std::vector<std::string>& asset_ids,
                                         const platform::TrashFiles& trash) {
  if (asset_ids.empty()) return fail_code_only(err::relocationSelectAsset);
  DeleteAssetsResult result;
  std::vector<std::string> physical_ids;
  std::vector<std::string> files;
  std::unordered_set<std::string> seen_keys;
  for (const std::string& id : asset_ids) {
    std::optional<file_changes::relocation::SelectedGroup> group = QTRY(file_changes::relocation::load_compound_group(pool, id, seen_keys));
    if (!group) continue;  // an earlier id of the same group collected it
    for (const fs::path& file : models::asset_owned_files(group->primary)) {
      // A file already gone is not journalled or counted, but its group's rows are still deleted.
      if (!QTRY(existing_file_status(file))) continue;
      // The journal names the files as text; a lossy name would send another file,
      // or none, to the trash.
      QTRY(require_utf8_path(file.native()));
      files.push_back(file.native());
    }
    result.deleted_asset_ids.push_back(group->logical_asset_id);
    // Rows go for every member: a group of three adds one id to the result and three here.
    for (const models::Asset& member : group->members) physical_ids.push_back(member.id);
  }

  file_changes::delete_recovery::DeleteTransaction transaction =
      QTRY(file_changes::delete_recovery::write_delete_journal(mutation.file_io(), recovery_dir, std::move(physical_ids), std::move(files),
                                                               pool.clock().now()));
  const std::vector<std::string>& journal_files = transaction.journal.files;
  if (!journal_files.empty()) {
    std::vector<fs::path> paths(journal_files.begin(), journal_files.end());
    if (Status moved = trash(paths); !moved) return trash_failure(mutation.file_io(), transaction, moved.error());
  }
  // An error from here on returns with the journal still on disk. It is removed last because rows
  // left behind by a failed step could not be finished without it.
  QTRY(file_changes::delete_recovery::mark_delete_trashed(mutation.file_io(), transaction));
  QTRY(db::delete_asset_rows(pool, transaction.journal.physical_ids));
  QTRY(file_changes::delete_recovery::remove_delete_transaction(mutation.file_io(), transaction));
  result.deleted_files = journal_files.size();
  return result;
}

}  // namespace quillet::catalog::asset_lifecycle
