/*
 * Builds, stores, reads back and removes the on-disk record of a delete, leaving the folder and
 * flush work to the shared transaction-folder helpers. The journal is written before the files go
 * to the trash, the marker after, and the folder is removed last; recovery comes in later through
 * the read and the presence test. One transaction id ties these steps together, in the folder's
 * name, the journal and the marker's content.
 */
#include "file_changes/delete_recovery/delete_journal.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

#include "file_changes/transaction_folders.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/json/record.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/uuid.h"

namespace quillet::file_changes::delete_recovery {

namespace fs = std::filesystem;

// A later start needs these exact keys: with one renamed, a journal left by an earlier run fails
// to read and its folder stays unsettled.
QUILLET_JSON_RECORD_DEFINE(DeleteJournal,
    field<&Self::version>("version"),
    field<&Self::transaction_id>("transactionId"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::physical_ids>("physicalIds"),
    field<&Self::files>("files"));

Result<DeleteTransaction> write_delete_journal(FileIo& io, const fs::path& recovery_dir,
                                               std::vector<std::string> physical_ids, std::vector<std::string> files,
                                               std::chrono::system_clock::time_point created_at) {
  DeleteTransaction transaction;
  transaction.journal.transaction_id = new_uuid_v4();
  transaction.journal.created_at_utc = rfc3339_utc_millis(created_at);
  transaction.journal.physical_ids = std::move(physical_ids);
  transaction.journal.files = std::move(files);
  // The text is made before anything touches the disk, so a failure here leaves no folder to clean
  // up.
  std::string text = QTRY(json::try_to_json_pretty(transaction.journal));
  transaction.folder = QTRY(write_transaction_journal(io, recovery_dir, transaction.journal.transaction_id, text,
                                                      {kDeleteJournalFile, kDeleteTrashedMarker}));
  return transaction;
}

Status mark_delete_trashed(FileIo& io, const DeleteTransaction& transaction) {
  return publish_transaction_marker(io, transaction.folder, "trashed.tmp", kDeleteTrashedMarker,
                                    transaction.journal.transaction_id);
}

Status remove_delete_transaction(FileIo& io, const DeleteTransaction& transaction) {
  return remove_dir_if_present(io, transaction.folder);
}

Status remove_dir_if_present(FileIo& io, const fs::path& folder) {
  return remove_transaction_folder_if_present(io, folder, {kDeleteJournalFile, kDeleteTrashedMarker});
}

Result<bool> path_present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only these two errors mean absence. Any other must be reported, because recovery takes a
  // missing listed file as one already moved and goes on to delete its row.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(path_error_text(path, errno));
}

Result<DeleteJournal> read_delete_journal(const fs::path& journal_path) {
  std::string text;
  if (int err = read_whole_file(journal_path, text)) return fail(path_error_text(journal_path, err));
  auto journal = json::from_text<DeleteJournal>(text);
  if (!journal) return fail(path_to_text(journal_path) + ": " + std::string(journal.error()));
  return std::move(*journal);
}

}  // namespace quillet::file_changes::delete_recovery
