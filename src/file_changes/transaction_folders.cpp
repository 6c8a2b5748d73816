#include "file_changes/transaction_folders.h"

#include <sys/stat.h>

#include <cerrno>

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

}  // namespace quillet::file_changes
