/*
 * Writes, reads and removes the record that lets an interrupted relocation be finished or undone.
 * The single and the batch entry points only work out the asset ids and the display name, then
 * share one writer. The writer creates the transaction folder, publishes the journal in it and
 * flushes the recovery root; file moves may start only once it has returned a handle. Reading
 * takes the document first and the plan inside it second.
 */
#include "file_changes/relocation_recovery/relocation_journal.h"

#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "file_changes/transaction_folders.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/json/codec.h"
#include "lib/read_file.h"
#include "lib/text.h"

namespace quillet::file_changes::relocation_recovery {

namespace fs = std::filesystem;

namespace {

// Does not clean up after itself: on any failure the caller removes the folder, so the early
// returns here can leave it half filled.
Result<RelocationJournalHandle> write_into(FileIo& io, const fs::path& folder, std::string_view logical_asset_id,
                                           std::string_view logical_file_name, const RelocationPlan& plan,
                                           std::chrono::system_clock::time_point created_at) {
  models::RelocationJournal journal;
  journal.transaction_id = plan.transaction_id;
  journal.created_at_utc = catalog_timestamp(created_at);
  journal.logical_asset_id = std::string(logical_asset_id);
  journal.logical_file_name = std::string(logical_file_name);
  // The plan is stored as a JSON value inside the journal, and read_relocation_journal turns it
  // back into a RelocationPlan in a step of its own.
  journal.plan = QTRY(json::try_to_value(plan));
  std::string text = QTRY(json::try_to_json_pretty(journal));
  // The journal must outlive a power cut before the first file moves.
  auto published = publish_file_synced(io, folder, "journal.tmp", "journal.json", text, kJournalFileMode);
  if (!published) return fail(published.error().text());
  return RelocationJournalHandle{folder, plan.transaction_id};
}

}  // namespace

Result<RelocationJournalHandle> write_relocation_journal(FileIo& io, const fs::path& recovery_root,
                                                         std::string_view logical_asset_id,
                                                         std::string_view logical_file_name,
                                                         const RelocationPlan& plan,
                                                         std::chrono::system_clock::time_point created_at) {
  if (std::error_code ec = io.create_folders(recovery_root, kJournalFolderMode, Durability::journal))
    return fail(path_error_text(recovery_root, ec));
  fs::path folder = recovery_root / plan.transaction_id;
  // Returns before the cleanup below, so a folder that was already there, perhaps with the journal
  // of another relocation, is not removed.
  if (int err = io.create_new_folder(folder, kJournalFolderMode, Durability::journal)) return fail(path_error_text(folder, err));
  auto handle = write_into(io, folder, logical_asset_id, logical_file_name, plan, created_at);
  if (handle) {
    // The new folder is an entry of the recovery root; without this flush a power cut could lose
    // the folder together with the finished journal in it.
    if (int err = io.flush_folder(recovery_root, Durability::journal))
      handle = fail(path_error_text(recovery_root, err));
  }
  // The result of the cleanup is dropped so that the caller sees the error that caused it.
  if (!handle) {
    (void)remove_transaction_folder(io, folder, {"journal.json"});
    return handle;
  }
  return handle;
}

Result<RelocationJournalHandle> begin_relocation_journal(FileIo& io, const fs::path& recovery_root,
                                                         const models::Asset& asset,
                                                         const RelocationPlan& plan,
                                                         std::chrono::system_clock::time_point created_at) {
  return write_relocation_journal(io, recovery_root, asset.id, asset.file_name, plan, created_at);
}

Result<RelocationJournalHandle> begin_batch_relocation_journal(FileIo& io, const fs::path& recovery_root,
                                                               const std::vector<models::Asset>& assets,
                                                               const RelocationPlan& plan,
                                                               std::chrono::system_clock::time_point created_at) {
  if (assets.empty()) return fail_code_only(err::recoveryBatchEmpty);
  // For assets "a1" and "b2" the ids become "a1,b2" and the name "2 assets"; a single asset keeps
  // its own id and file name.
  std::string ids;
  for (const models::Asset& asset : assets) {
    if (!ids.empty()) ids += ',';
    ids += asset.id;
  }
  std::string name = assets.size() == 1 ? assets.front().file_name : std::to_string(assets.size()) + " assets";
  return write_relocation_journal(io, recovery_root, ids, name, plan, created_at);
}

Result<LoadedRelocationJournal> read_relocation_journal(const fs::path& folder) {
  fs::path path = folder / "journal.json";
  std::string text;
  if (int err = read_whole_file(path, text)) return fail(path_error_text(path, err));
  auto journal = models::read_relocation_journal_text(text);
  // Both decoding errors get the journal's path in front, since a recovery pass may read several
  // journals.
  if (!journal) return fail(path_to_text(path) + ": " + std::string(journal.error()));
  auto plan = json::from_value<RelocationPlan>(journal->plan);
  if (!plan) return fail(path_to_text(path) + ": " + std::string(plan.error()));
  return LoadedRelocationJournal{std::move(*journal), std::move(*plan)};
}

Status remove_relocation_journal(FileIo& io, const fs::path& folder) {
  std::error_code ec;
  // The link itself is inspected, not its target, so a symbolic link in place of the folder is
  // refused as not a directory. A missing path may show up in `ec` too, which is why that one code
  // is let through to the exists check.
  fs::file_status st = fs::symlink_status(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(path_error_text(folder, ec));
  if (!fs::exists(st)) return {};
  if (!fs::is_directory(st)) return fail(path_to_text(folder) + " is not a directory");
  ec = remove_transaction_folder(io, folder, {"journal.json"});
  if (ec) return fail(path_error_text(folder, ec));
  return {};
}

}  // namespace quillet::file_changes::relocation_recovery
