#pragma once
// The permission bits of a file as a test checks them.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace quillet::test {

// st_mode & 07777 of `path`, links followed; 0 when it cannot be looked at (no file
// the tests look at has mode 0).
inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace quillet::test
