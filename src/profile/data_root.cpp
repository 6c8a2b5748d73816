#include "profile/data_root.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "lib/errors.h"

namespace quillet {

namespace {

constexpr std::string_view kDataDirVar = "QUILLET_DATA_DIR";

std::mutex g_root_mutex;
std::optional<std::filesystem::path> g_root;

bool is_absolute_text(const char* value) { return value && value[0] == '/'; }

// The user's local data folder: $XDG_DATA_HOME when absolute (relative values
// are ignored, as the XDG rules ask), else $HOME/.local/share.
std::optional<std::filesystem::path> user_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (is_absolute_text(xdg)) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (is_absolute_text(home)) return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

Result<std::filesystem::path> resolve_data_root() {
  if (const char* value = std::getenv(kDataDirVar.data())) {
    if (!is_absolute_text(value))
      return fail_coded(err::localAppData, "QUILLET_DATA_DIR must be absolute");
    return std::filesystem::path(value);
  }
  auto folder = user_data_folder();
  if (!folder) return Error{coded_error_code_only(err::localAppData)};
  return *folder / "Quillet";
}

Result<std::filesystem::path> under_root(std::string_view a, std::string_view b) {
  auto root = QTRY(data_root_dir());
  return root / a / b;
}

}  // namespace

Result<std::filesystem::path> data_root_dir() {
  // Resolution is cheap (a few environment reads), so it runs under the lock:
  // two first callers can never store different roots.
  std::lock_guard lock(g_root_mutex);
  if (g_root) return *g_root;
  auto resolved = resolve_data_root();
  if (resolved) g_root = *resolved;
  return resolved;
}

Result<std::filesystem::path> catalog_path() { return under_root("data", "quillet.db"); }
Result<std::filesystem::path> delete_recovery_dir() { return under_root("data", "delete-recovery"); }
Result<std::filesystem::path> relocation_recovery_dir() {
  return under_root("data", "relocation-recovery");
}
Result<std::filesystem::path> compound_recovery_dir() {
  return under_root("data", "compound-recovery");
}
Result<std::filesystem::path> thumbnails_dir() { return under_root("cache", "thumbnails"); }
Result<std::filesystem::path> automation_inputs_dir() {
  return under_root("cache", "automation-inputs");
}
Result<std::filesystem::path> automation_proxies_dir() {
  return under_root("cache", "automation-proxies");
}
Result<std::filesystem::path> destination_jobs_dir() { return under_root("destination", "jobs"); }
Result<std::filesystem::path> automation_runtime_dir() { return under_root("automation", "runtime"); }
Result<std::filesystem::path> automation_secrets_dir() { return under_root("automation", "secrets"); }
Result<std::filesystem::path> automation_profiles_dir() {
  return under_root("automation", "profiles");
}
Result<std::filesystem::path> connectors_dir() { return under_root("automation", "connectors"); }
Result<std::filesystem::path> browser_runs_dir() { return under_root("automation", "browser-runs"); }
Result<std::filesystem::path> profile_trash_dir() {
  return under_root("automation", "profile-trash");
}

Result<std::filesystem::path> thumbnail_file_path(std::string_view key, std::uint32_t size) {
  auto dir = QTRY(thumbnails_dir());
  std::string name(key);
  name += ".jpg";
  return dir / std::to_string(size) / name;
}

void reset_data_root_for_tests() {
  std::lock_guard lock(g_root_mutex);
  g_root.reset();
}

}  // namespace quillet
