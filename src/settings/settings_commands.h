#pragma once
// Bodies of the settings commands of the front end; the shell registers them under
// these names, reads their arguments and writes their results (AppSettings in its
// camelCase form, AppUpdatePreferences in the file's form, null for Status).
//   load_settings                 ()                       -> AppSettings
//   save_settings                 (settingsValue)          -> null
//   add_recent_folder             (folder)                 -> AppSettings
//   load_app_update_preferences   ()                       -> AppUpdatePreferences
//   save_app_update_preferences   (preferences)            -> null
// All run on the blocking pool.

#include <string_view>

#include "lib/result.h"
#include "models/settings/app_settings.h"
#include "models/settings/app_update_preferences.h"
#include "settings/app_update_preferences.h"
#include "settings/recent_folders.h"
#include "settings/settings_store.h"

namespace quillet {

inline Result<AppSettings> load_settings_command() { return load_settings(); }
inline Status save_settings_command(const AppSettings& settingsValue) {
  return write_settings_file(settingsValue);
}
inline Result<AppSettings> add_recent_folder_command(std::string_view folder) {
  return push_recent_folder(folder);
}
inline Result<AppUpdatePreferences> load_app_update_preferences_command() {
  return load_app_update_preferences();
}
inline Status save_app_update_preferences_command(const AppUpdatePreferences& preferences) {
  return write_app_update_preferences(preferences);
}

}  // namespace quillet
