#include "file_changes/transaction_folders.h"

#include <sys/stat.h>

namespace quillet::file_changes {

std::error_code remove_transaction_folder(FileIo& io, const std::filesystem::path& folder,
                                          std::initializer_list<std::string_view> journal_files) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A file that cannot go alone is left to the removal of the whole, which
    // reports it as it always has.
    for (std::string_view name : journal_files) (void)io.remove(folder / name, Durability::journal);
  }
  if (int err = io.remove_tree(folder, Durability::journal)) return std::error_code(err, std::generic_category());
  return {};
}

}  // namespace quillet::file_changes
