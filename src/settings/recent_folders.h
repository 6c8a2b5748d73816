#pragma once
// Recording a folder the user opened as the most recent one.

#include <string_view>

#include "lib/result.h"
#include "models/settings/app_settings.h"
#include "settings/settings_store.h"

namespace quillet {

inline constexpr size_t kRecentFolderLimit = 50;

// Moves (or adds) `folder` to the end of the recent folders (matching entries in
// any ASCII letter case are replaced by this spelling), keeps the newest 50, makes
// it the last folder, drops scroll positions of folders no longer recent, and writes
// the settings, all under the settings-file lock. Returns the record as changed.
// Errors: "folderMissing|<folder>" when it names no directory (nothing is read or
// written), else the errors of reading and writing the settings.
Result<AppSettings> push_recent_folder(SettingsStore& store, std::string_view folder);

}  // namespace quillet
