#include "file_changes/delete_recovery/delete_journal.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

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

Status publish_synced(const fs::path& folder, std::string_view temp_name, std::string_view final_name,
                      std::string_view bytes) {
  auto published = publish_file_synced(unseamed_file_io(), folder, temp_name, final_name, bytes);
  if (!published) return fail(published.error().text());
  return ok_status();
}

}  // namespace

Result<DeleteTransaction> write_delete_journal(const fs::path& recovery_dir, std::vector<std::string> physical_ids,
                                               std::vector<std::string> files,
                                               std::chrono::system_clock::time_point created_at) {
  std::error_code ec;
  fs::create_directories(recovery_dir, ec);
  if (ec) return fail(path_error_text(recovery_dir, ec));
  DeleteTransaction transaction;
  transaction.journal.transaction_id = new_uuid_v4();
  transaction.folder = recovery_dir / transaction.journal.transaction_id;
  if (::mkdir(transaction.folder.c_str(), 0777) != 0)
    return fail(path_error_text(transaction.folder, errno));
  transaction.journal.created_at_utc = rfc3339_utc_millis(created_at);
  transaction.journal.physical_ids = std::move(physical_ids);
  transaction.journal.files = std::move(files);
  Status written = [&]() -> Status {
    std::string text = QTRY(json::try_to_json_pretty(transaction.journal));
    QTRY(publish_synced(transaction.folder, "journal.tmp", kDeleteJournalFile, text));
    if (int err = unseamed_file_io().flush_folder(recovery_dir, Durability::journal))
      return fail(path_error_text(recovery_dir, err));
    return ok_status();
  }();
  if (!written) {
    fs::remove_all(transaction.folder, ec);
    return fail(written.error());
  }
  return transaction;
}

Status mark_delete_trashed(const DeleteTransaction& transaction) {
  return publish_synced(transaction.folder, "trashed.tmp", kDeleteTrashedMarker, transaction.journal.transaction_id);
}

Status remove_delete_transaction(const DeleteTransaction& transaction) {
  return remove_dir_if_present(transaction.folder);
}

Status remove_dir_if_present(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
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
