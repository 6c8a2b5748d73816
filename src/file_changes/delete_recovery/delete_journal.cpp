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

QUILLET_JSON_RECORD_DEFINE(DeleteJournal,
    field<&Self::version>("version"),
    field<&Self::transaction_id>("transactionId"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::physical_ids>("physicalIds"),
    field<&Self::files>("files"));

namespace {

Status publish_synced(FileIo& io, const fs::path& folder, std::string_view temp_name, std::string_view final_name,
                      std::string_view bytes) {
  auto published = publish_file_synced(io, folder, temp_name, final_name, bytes);
  if (!published) return fail(published.error().text());
  return ok_status();
}

}  // namespace

Result<DeleteTransaction> write_delete_journal(FileIo& io, const fs::path& recovery_dir,
                                               std::vector<std::string> physical_ids, std::vector<std::string> files,
                                               std::chrono::system_clock::time_point created_at) {
  if (std::error_code ec = io.create_folders(recovery_dir, Durability::journal))
    return fail(path_error_text(recovery_dir, ec));
  DeleteTransaction transaction;
  transaction.journal.transaction_id = new_uuid_v4();
  transaction.folder = recovery_dir / transaction.journal.transaction_id;
  // A fresh id: the folder is new, as the journal's steps need it.
  if (std::error_code ec = io.create_folders(transaction.folder, Durability::journal))
    return fail(path_error_text(transaction.folder, ec));
  transaction.journal.created_at_utc = rfc3339_utc_millis(created_at);
  transaction.journal.physical_ids = std::move(physical_ids);
  transaction.journal.files = std::move(files);
  Status written = [&]() -> Status {
    std::string text = QTRY(json::try_to_json_pretty(transaction.journal));
    QTRY(publish_synced(io, transaction.folder, "journal.tmp", kDeleteJournalFile, text));
    if (int err = io.flush_folder(recovery_dir, Durability::journal))
      return fail(path_error_text(recovery_dir, err));
    return ok_status();
  }();
  if (!written) {
    (void)remove_transaction_folder(io, transaction.folder, {kDeleteJournalFile, kDeleteTrashedMarker});
    return fail(written.error());
  }
  return transaction;
}

Status mark_delete_trashed(FileIo& io, const DeleteTransaction& transaction) {
  return publish_synced(io, transaction.folder, "trashed.tmp", kDeleteTrashedMarker,
                        transaction.journal.transaction_id);
}

Status remove_delete_transaction(FileIo& io, const DeleteTransaction& transaction) {
  return remove_dir_if_present(io, transaction.folder);
}

Status remove_dir_if_present(FileIo& io, const fs::path& folder) {
  const std::error_code ec =
      remove_transaction_folder(io, folder, {kDeleteJournalFile, kDeleteTrashedMarker});
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(path_error_text(folder, ec));
  return ok_status();
}

Result<bool> path_present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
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
