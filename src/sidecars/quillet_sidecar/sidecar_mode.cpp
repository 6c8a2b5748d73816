/*
 * Derives a sidecar's permission bits from the modes of the files already on disk.
 */
#include "sidecars/quillet_sidecar/sidecar_mode.h"

#include <sys/stat.h>

namespace quillet::sidecars::quillet_sidecar {

mode_t sidecar_mode_beside(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return S_IRUSR | S_IWUSR;
  return st.st_mode & 0666;
}

mode_t sidecar_mode_rewriting(const std::filesystem::path& file, const std::filesystem::path& sidecar) {
  const mode_t beside = sidecar_mode_beside(file);
  struct stat st {};
  if (::stat(sidecar.c_str(), &st) != 0) return beside;
  // The AND also drops the raw mode's type bits: 0644 beside a 0600 sidecar gives 0600.
  return beside & st.st_mode;
}

}  // namespace quillet::sidecars::quillet_sidecar
