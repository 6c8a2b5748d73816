#pragma once
// The settings file's name and format version, shared by the profile upgrade and the
// settings store.

#include <cstdint>
#include <string_view>

#include "lib/result.h"

namespace quillet {

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::int64_t kSettingsFormatVersion = 1;

// The `FormatVersion` of a settings text: 0 (absent or 0) or 1.
// Errors: "profileUpgrade" with the JSON error for text that is not JSON,
// "profileUpgrade|Settings must be an object", "profileUpgrade|Invalid settings
// FormatVersion", and "profileNewer" (no detail) for 2 or more.
Result<std::int64_t> read_settings_format_version(std::string_view text);

}  // namespace quillet
