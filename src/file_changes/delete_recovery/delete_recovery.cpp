#include "file_changes/delete_recovery/delete_recovery.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/repository/assets/asset_rows.h"
#include "file_changes/delete_recovery/delete_journal.h"
#include "file_changes/transaction_folders.h"
#include "lib/errors.h"
#include "lib/text.h"

namespace quillet::file_changes::delete_recovery {

namespace fs = std::filesystem;

namespace {


bool not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// What is at `path` when it must be a plain file: true for a file, false for
// nothing, an error for anything else.
Result<bool> plain_file_present(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec && !not_found(ec)) return fail(path_error_text(path, ec));
  if (!fs::exists(st)) return false;
  if (!fs::is_regular_file(st)) return fail(path_to_text(path) + " is not a file");
  return true;
}

// The listed files still at their place, in journal order.
Result<std::vector<fs::path>> present_files(const DeleteJournal& journal) {
  std::vector<fs::path> present;
  for (const std::string& file : journal.files) {
    if (QTRY(path_present(file))) present.emplace_back(file);
  }
  return present;
}

// Rows, then the folder: a folder left behind (for a failed row delete or removal)
// is finished again next time, and deleting rows that are gone already succeeds.
Status finish(FileIo& io, const fs::path& folder, const DeleteJournal& journal, db::CatalogPool& pool) {
  QTRY(db::delete_asset_rows(pool, journal.physical_ids));
  return remove_dir_if_present(io, folder);
}

// Settles one transaction folder: success when the folder is gone.
Status settle(FileIo& io, const fs::path& folder, db::CatalogPool& pool, const platform::TrashFiles& trash) {
  const fs::path journal_path = folder / kDeleteJournalFile;
  // No journal: the delete stopped before it could touch anything.
  if (!QTRY(plain_file_present(journal_path))) return remove_dir_if_present(io, folder);
  DeleteJournal journal = QTRY(read_delete_journal(journal_path));
  if (journal.version != kDeleteJournalVersion)
    return fail(path_to_text(folder) + ": unsupported delete recovery journal version " +
                std::to_string(journal.version));
  std::vector<fs::path> present = QTRY(present_files(journal));
  const fs::path marker = folder / kDeleteTrashedMarker;
  if (QTRY(plain_file_present(marker))) {
    if (!present.empty())
      return fail(path_to_text(folder) + ": delete recovery is marked trashed but " + std::to_string(present.size()) +
                  " source file(s) exist again");
    return finish(io, folder, journal, pool);
  }
  // Every listed file still in place: nothing was moved, so nothing is deleted.
  if (!journal.files.empty() && present.size() == journal.files.size()) return remove_dir_if_present(io, folder);
  if (!present.empty()) {
    if (Status moved = trash(present); !moved)
      return fail(path_to_text(folder) + ": could not finish recycle-bin recovery: " + moved.error());
    std::vector<fs::path> left = QTRY(present_files(journal));
    if (!left.empty())
      return fail(path_to_text(folder) + ": delete recovery still has " + std::to_string(left.size()) +
                  " source file(s) on disk");
  }
  QTRY(mark_delete_trashed(io, DeleteTransaction{folder, journal}));
  return finish(io, folder, journal, pool);
}

}  // namespace

Result<std::size_t> finish_delete_recovery(FileIo& io, const fs::path& recovery_dir, db::CatalogPool& pool,
                                           const platform::TrashFiles& trash) {
  std::vector<std::string> failures;
  std::size_t settled = 0;
  for (const fs::path& folder : QTRY(list_transaction_folders(recovery_dir, failures))) {
    if (Status done = settle(io, folder, pool, trash); done)
      ++settled;
    else
      failures.push_back(done.error());
  }
  if (!failures.empty())
    return fail(fmt::format("Asset delete recovery is incomplete: {}", fmt::join(failures, " | ")));
  return settled;
}

}  // namespace quillet::file_changes::delete_recovery
