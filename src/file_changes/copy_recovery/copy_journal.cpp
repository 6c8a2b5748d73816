/*
 * Keeps a copy transaction as a folder on disk: write_copy_journal creates it with the journal
 * inside, mark_copy_staged adds a marker file, and remove_copy_transaction takes the folder away.
 * The first call has to come before the other two, which work on the folder it returns.
 * read_copy_journal is the way back from disk and takes the path of the journal file, not of the
 * folder.
 */
#include "file_changes/copy_recovery/copy_journal.h"

#include <utility>

#include "file_changes/transaction_folders.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/uuid.h"

namespace quillet::file_changes::copy_recovery {

namespace fs = std::filesystem;

QUILLET_JSON_RECORD_DEFINE(CopyJournalFile,
    field<&Self::source>("source"),
    field<&Self::destination>("destination"),
    field<&Self::staging>("staging"));

QUILLET_JSON_RECORD_DEFINE(CopyJournalCopy,
    field<&Self::source_asset_id>("sourceAssetId"),
    field<&Self::primary_path>("primaryPath"));

QUILLET_JSON_RECORD_DEFINE(CopyJournal,
    field<&Self::version>("version"),
    field<&Self::transaction_id>("transactionId"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::destination_folder>("destinationFolder"),
    field<&Self::files>("files"),
    field<&Self::copies>("copies"));

Result<CopyTransaction> write_copy_journal(FileIo& io, const fs::path& recovery_dir, CopyJournal journal,
                                           std::chrono::system_clock::time_point created_at) {
  CopyTransaction transaction;
  transaction.journal = std::move(journal);
  // Version, id and time are set here whatever the caller's journal held, and before the text is
  // made, so the returned journal matches the one written.
  transaction.journal.version = kCopyJournalVersion;
  transaction.journal.transaction_id = new_uuid_v4();
  transaction.journal.created_at_utc = rfc3339_utc_millis(created_at);
  std::string text = QTRY(json::try_to_json_pretty(transaction.journal));
  transaction.folder = QTRY(write_transaction_journal(io, recovery_dir, transaction.journal.transaction_id, text,
                                                      {kCopyJournalFile, kCopyStagedMarker}));
  return transaction;
}

Status mark_copy_staged(FileIo& io, const CopyTransaction& transaction) {
  // The marker is a file of its own holding the transaction id, so the journal need not be
  // rewritten when staging ends.
  return publish_transaction_marker(io, transaction.folder, "staged.tmp", kCopyStagedMarker,
                                    transaction.journal.transaction_id);
}

Status remove_copy_transaction(FileIo& io, const fs::path& folder) {
  return remove_transaction_folder_if_present(io, folder, {kCopyJournalFile, kCopyStagedMarker});
}

Result<CopyJournal> read_copy_journal(const fs::path& journal_path) {
  std::string text;
  if (int err = read_whole_file(journal_path, text)) return fail(path_error_text(journal_path, err));
  auto journal = json::from_text<CopyJournal>(text);
  // The path leads the message so that a journal that does not parse can be found. The version is
  // returned as read, without a check.
  if (!journal) return fail(path_to_text(journal_path) + ": " + std::string(journal.error()));
  return std::move(*journal);
}

}  // namespace quillet::file_changes::copy_recovery
