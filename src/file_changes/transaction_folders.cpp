#include "file_changes/transaction_folders.h"

#include <sys/stat.h>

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

Result<std::filesystem::path> write_transaction_journal(FileIo& io, const std::filesystem::path& recovery_dir,
                                                        std::string_view id, std::string_view journal_text,
                                                        std::initializer_list<std::string_view> journal_files) {
  if (std::error_code ec = io.create_folders(recovery_dir, Durability::journal))
    return fail(path_error_text(recovery_dir, ec));
  const std::filesystem::path folder = recovery_dir / id;
  // A fresh id: the folder is new, as the journal's steps need it.
  if (std::error_code ec = io.create_folders(folder, Durability::journal)) return fail(path_error_text(folder, ec));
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
  auto published = publish_file_synced(io, folder, temp_name, name, bytes);
  if (!published) return fail(published.error().text());
  return ok_status();
}

}  // namespace quillet::file_changes
