#include "file_changes/relocation_recovery/relocation_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "db/schema/seed.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/json/codec.h"
#include "lib/read_file.h"
#include "lib/text.h"

namespace quillet::file_changes::relocation {

namespace fs = std::filesystem;

namespace {

// 0 or the errno of flushing the folder's entries (the text is built by the caller).
int flush_folder_errno(const fs::path& folder) {
  int os_error = 0;
  (void)flush_folder(folder, err::recoveryBatchEmpty, &os_error);
  return os_error;
}

// Writes the whole text and flushes it to stable storage; 0 or the errno.
int write_flushed(const fs::path& path, std::string_view content) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

Result<RelocationJournalHandle> write_into(const fs::path& folder, std::string_view logical_asset_id,
                                           std::string_view logical_file_name, const RelocationPlan& plan) {
  models::RelocationJournal journal;
  journal.transaction_id = plan.transaction_id;
  journal.created_at_utc = db::seed_timestamp(std::chrono::system_clock::now());
  journal.logical_asset_id = std::string(logical_asset_id);
  journal.logical_file_name = std::string(logical_file_name);
  journal.plan = QTRY(json::try_to_value(plan));
  std::string text = QTRY(json::try_to_json_pretty(journal));
  fs::path temp = folder / "journal.tmp";
  if (int err = write_flushed(temp, text)) return fail(path_error_text(temp, err));
  fs::path final_path = folder / "journal.json";
  std::error_code ec;
  fs::rename(temp, final_path, ec);
  if (ec) return fail(path_error_text(final_path, ec));
  // The journal must outlive a power cut before the first file moves.
  if (int err = flush_folder_errno(folder)) return fail(path_error_text(folder, err));
  return RelocationJournalHandle{folder, plan.transaction_id};
}

}  // namespace

Result<RelocationJournalHandle> write_relocation_journal(const fs::path& recovery_root,
                                                         std::string_view logical_asset_id,
                                                         std::string_view logical_file_name,
                                                         const RelocationPlan& plan) {
  std::error_code ec;
  fs::create_directories(recovery_root, ec);
  if (ec) return fail(path_error_text(recovery_root, ec));
  fs::path folder = recovery_root / plan.transaction_id;
  if (::mkdir(folder.c_str(), 0777) != 0) return fail(path_error_text(folder, errno));
  auto handle = write_into(folder, logical_asset_id, logical_file_name, plan);
  if (handle) {
    if (int err = flush_folder_errno(recovery_root)) handle = fail(path_error_text(recovery_root, err));
  }
  if (!handle) {
    fs::remove_all(folder, ec);
    return handle;
  }
  return handle;
}

Result<RelocationJournalHandle> begin_relocation_journal(const fs::path& recovery_root, const models::Asset& asset,
                                                         const RelocationPlan& plan) {
  return write_relocation_journal(recovery_root, asset.id, asset.file_name, plan);
}

Result<RelocationJournalHandle> begin_batch_relocation_journal(const fs::path& recovery_root,
                                                               const std::vector<models::Asset>& assets,
                                                               const RelocationPlan& plan) {
  if (assets.empty()) return fail(coded_error_code_only(err::recoveryBatchEmpty));
  std::string ids;
  for (const models::Asset& asset : assets) {
    if (!ids.empty()) ids += ',';
    ids += asset.id;
  }
  std::string name = assets.size() == 1 ? assets.front().file_name : std::to_string(assets.size()) + " assets";
  return write_relocation_journal(recovery_root, ids, name, plan);
}

Result<LoadedRelocationJournal> read_relocation_journal(const fs::path& folder) {
  fs::path path = folder / "journal.json";
  std::string text;
  if (int err = read_whole_file(path, text)) return fail(path_error_text(path, err));
  auto journal = models::read_relocation_journal_text(text);
  if (!journal) return fail(path_to_text(path) + ": " + std::string(journal.error()));
  auto plan = json::from_value<RelocationPlan>(journal->plan);
  if (!plan) return fail(path_to_text(path) + ": " + std::string(plan.error()));
  return LoadedRelocationJournal{std::move(*journal), std::move(*plan)};
}

Status remove_relocation_journal(const fs::path& folder) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(path_error_text(folder, ec));
  if (!fs::exists(st)) return {};
  if (!fs::is_directory(st)) return fail(path_to_text(folder) + " is not a directory");
  fs::remove_all(folder, ec);
  if (ec) return fail(path_error_text(folder, ec));
  return {};
}

}  // namespace quillet::file_changes::relocation
