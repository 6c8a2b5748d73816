#include "sidecars/quillet_sidecar/sidecar_mode.h"

#include <sys/stat.h>

#include <cerrno>

namespace quillet::sidecars::quillet_sidecar {

mode_t sidecar_mode_beside(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return S_IRUSR | S_IWUSR;
  return st.st_mode & 0666;
}

int narrow_mode_beside(const std::filesystem::path& made, const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(made.c_str(), &st) != 0) return errno;
  const mode_t narrowed = st.st_mode & 07777 & sidecar_mode_beside(file);
  if (narrowed == (st.st_mode & 07777)) return 0;
  return ::chmod(made.c_str(), narrowed) == 0 ? 0 : errno;
}

}  // namespace quillet::sidecars::quillet_sidecar
