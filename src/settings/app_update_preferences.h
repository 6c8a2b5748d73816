#pragma once
// The user's answers to an offered application update (skip a version, remind
// later), kept in cloud/app-update-preferences.json. Stored, checked and returned;
// nothing here acts on them.

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/file_io.h"
#include "lib/result.h"
#include "lib/semver.h"  // is_semantic_version, the rule for the stored versions
#include "models/settings/app_update_preferences.h"

namespace quillet {

// Date, "T"/"t"/space, time with optional fraction, and "Z"/"z" or a numeric offset.
bool is_rfc3339_date_time(std::string_view text);

Status validate_app_update_preferences(const AppUpdatePreferences& prefs);

// An absent file gives all three values absent. Errors are plain texts (the
// system's or the JSON reader's message, or the invalid key); only the data-root
// error is coded.
Result<AppUpdatePreferences> load_app_update_preferences(const std::filesystem::path& data_root);
// Replaces cloud/app-update-preferences.json (its folder made) through `io`.
Status write_app_update_preferences(FileIo& io, const std::filesystem::path& data_root,
                                    const AppUpdatePreferences& prefs);

// The file's form: compact, the three keys in order, absent values as null.
std::string app_update_preferences_json(const AppUpdatePreferences& prefs);

}  // namespace quillet
