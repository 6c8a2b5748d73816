/*
 * Turns environment variables into the profile's root path, and a root into thumbnail paths,
 * purely by joining text; a root that cannot be had comes back as a coded error.
 */
#include "profile/data_root.h"

#include <optional>
#include <string>

#include "lib/errors.h"

namespace quillet {

namespace {

constexpr std::string_view kDataDirVar = "QUILLET_DATA_DIR";

// Null and "" both give false, so a lookup's result can be passed in unchecked.
bool is_absolute_text(const char* value) { return value && value[0] == '/'; }

// The user's local data folder: $XDG_DATA_HOME when absolute (relative values
// are ignored, as the XDG rules ask), else $HOME/.local/share.
std::optional<std::filesystem::path> user_data_folder(const ProgramEnvironment& environment) {
  const char* xdg = environment.find("XDG_DATA_HOME");
  if (is_absolute_text(xdg)) return std::filesystem::path(xdg);
  const char* home = environment.find("HOME");
  if (is_absolute_text(home)) return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> resolve_data_root(const ProgramEnvironment& environment) {
  // Only null falls through to the user folder: a relative value is an error here, not ignored as
  // XDG_DATA_HOME's is.
  if (const char* value = environment.find(kDataDirVar)) {
    if (!is_absolute_text(value))
      return fail_coded(err::localAppData, "QUILLET_DATA_DIR must be absolute");
    return std::filesystem::path(value);
  }
  auto folder = user_data_folder(environment);
  if (!folder) return fail_code_only(err::localAppData);
  return *folder / "Quillet";
}

std::filesystem::path ProfileLayout::thumbnail_file_path(std::string_view key, std::uint32_t size) const {
  std::string name(key);
  // Appended as text, so a key with a dot stays whole: "a.b" gives "a.b.jpg".
  name += ".jpg";
  return thumbnails_dir() / std::to_string(size) / name;
}

}  // namespace quillet
