#include "file_changes/transaction_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/text.h"

namespace quillet::file_changes {

std::error_code remove_transaction_folder(FileIo& io, const std::filesystem::path& folder,
                                          std::initializer_list<std::string_view> journal_files) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  if (S_ISDIR(st.st_mode)) {
    // A file that cannot go alone is left to the removal of the whole, which
    // reports it as it always has.
    for (std::string_view name : journal_files) (void)io.remove(folder / name, Durability::journal);
  }
  if (int err = io.remove_tree(folder, Durability::journal)) return std::error_code(err, std::generic_category());
  // What follows is most often the catalog dropping the transaction's commit
  // marker: a folder that came back after a power cut without its marker would be
  // taken for a change that never committed, and rolled back.
  if (int err = io.flush_folder(folder.parent_path(), Durability::journal))
    return std::error_code(err, std::generic_category());
  return {};
}

Status remove_transaction_folder_if_present(FileIo& io, const std::filesystem::path& folder,
                                            std::initializer_list<std::string_view> journal_files) {
  const std::error_code ec = remove_transaction_folder(io, folder, journal_files);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(path_error_text(folder, ec));
  return ok_status();
}

namespace {

bool nothing_there(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

Result<std::vector<std::filesystem::path>> list_transaction_folders(const std::filesystem::path& recovery_dir,
                                                                    std::vector<std::string>& failures) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(recovery_dir, ec);
  if (ec && !nothing_there(ec)) return fail(path_error_text(recovery_dir, ec));
  std::vector<fs::path> folders;
  if (!fs::exists(st)) return folders;
  if (!fs::is_directory(st)) return fail(path_to_text(recovery_dir) + " is not a directory");
  fs::directory_iterator it(recovery_dir, ec);
  if (ec) return fail(path_error_text(recovery_dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    const fs::file_status kind = it->symlink_status(kind_ec);
    if (kind_ec) {
      if (!nothing_there(kind_ec)) failures.push_back(path_error_text(recovery_dir, kind_ec));
    } else if (fs::is_directory(kind)) {
      folders.push_back(it->path());
    }
  }
  if (ec) failures.push_back(path_error_text(recovery_dir, ec));
  std::sort(folders.begin(), folders.end());
  return folders;
}

Result<std::filesystem::path> write_transaction_journal(FileIo& io, const std::filesystem::path& recovery_dir,
                                                        std::string_view id, std::string_view journal_text,
                                                        std::initializer_list<std::string_view> journal_files) {
  if (std::error_code ec = io.create_folders(recovery_dir, kJournalFolderMode, Durability::journal))
    return fail(path_error_text(recovery_dir, ec));
  const std::filesystem::path folder = recovery_dir / id;
  // A fresh id: the folder is new, as the journal's steps need it.
  if (std::error_code ec = io.create_folders(folder, kJournalFolderMode, Durability::journal)) return fail(path_error_text(folder, ec));
  Status written = publish_transaction_marker(io, folder, "journal.tmp", "journal.json", journal_text);
  if (written) {
    if (int err = io.flush_folder(recovery_dir, Durability::journal)) written = fail(path_error_text(recovery_dir, err));
  }
  if (!written) {
    (void)remove_transaction_folder(io, folder, journal_files);
    return written.take_error();
  }
  return folder;
}

Status publish_transaction_marker(FileIo& io, const std::filesystem::path& folder, std::string_view temp_name,
                                  std::string_view name, std::string_view bytes) {
  auto published = publish_file_synced(io, folder, temp_name, name, bytes, kJournalFileMode);
  if (!published) return fail(published.error().text());
  return ok_status();
}

}  // namespace quillet::file_changes
