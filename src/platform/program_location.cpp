/*
 * Resolves the /proc/self/exe link anew on each call and takes the folders from it; a failed read
 * comes out as nullopt, not an exception.
 */
#include "platform/program_location.h"

#include <system_error>

namespace quillet::platform {

std::optional<std::filesystem::path> running_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> running_program_dir() {
  auto p = running_program_path();
  // A target without a parent gives nullopt; /opt/x/app gives /opt/x.
  if (!p || !p->has_parent_path()) return std::nullopt;
  return p->parent_path();
}

std::optional<std::filesystem::path> resource_dir() { return running_program_dir(); }

}  // namespace quillet::platform
