/*
 * Loads, checks and rewrites one small JSON file in the "cloud" folder under the data root. Both
 * directions pass through the same validation, so a record that breaks its rules is neither
 * returned nor stored. Loading goes from raw bytes to parsed record to check; writing checks
 * first, then makes the folder and replaces the file atomically.
 */
#include "settings/app_update_preferences.h"

#include <errno.h>

#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "models/catalog/marker_time.h"
#include "lib/read_file.h"
#include "lib/semver.h"

namespace quillet {

namespace fs = std::filesystem;

// The grammar by which marker times are ordered; 60 seconds admits a leap second.
bool is_rfc3339_date_time(std::string_view text) { return models::parse_rfc3339(text).has_value(); }

Status validate_app_update_preferences(const AppUpdatePreferences& prefs) {
  auto invalid = [] { return fail_bare(err::cloud_app_update_preferences_invalid); };
  auto version_ok = [](const std::optional<std::string>& v) {
    // The size test comes first, so an over-long text never reaches the version parser.
    return !v || (v->size() <= 100 && is_semantic_version(*v));
  };
  if (!version_ok(prefs.skipped_version)) return invalid();
  if (!version_ok(prefs.reminder_version)) return invalid();
  // The reminder's version and time come as a pair: both absent passes, one without the other is
  // invalid.
  if (prefs.reminder_version.has_value() != prefs.remind_after.has_value()) return invalid();
  if (prefs.remind_after && (prefs.remind_after->size() > 64 || !is_rfc3339_date_time(*prefs.remind_after)))
    return invalid();
  return {};
}

Result<AppUpdatePreferences> load_app_update_preferences(const fs::path& data_root) {
  fs::path file = data_root / "cloud" / "app-update-preferences.json";
  std::string bytes;
  if (int err = read_whole_file(file, bytes)) {
    // Only ENOENT counts as an empty record. Other read errors must surface, or they would look
    // like a user who has given no answers.
    if (err == ENOENT) return AppUpdatePreferences{};
    return fail(io_error_to_string(err));
  }
  AppUpdatePreferences prefs = QTRY(app_update_preferences_from_json_text(bytes));
  QTRY(validate_app_update_preferences(prefs));
  return prefs;
}

Status write_app_update_preferences(FileIo& io, const fs::path& data_root, const AppUpdatePreferences& prefs) {
  // Checked before the folder is made, so a refused record leaves the disk untouched.
  QTRY(validate_app_update_preferences(prefs));
  fs::path dir = data_root / "cloud";
  if (std::error_code ec = io.create_folders(dir, Durability::replace)) return fail(io_error_to_string(ec));
  return write_file_atomic(io, dir / "app-update-preferences.json", app_update_preferences_json(prefs), kUmaskFileMode);
}

std::string app_update_preferences_json(const AppUpdatePreferences& prefs) {
  return serialize_app_update_preferences(prefs);
}

}  // namespace quillet
