#pragma once
// Reading a settings file chosen for import: the size guard, the bounded read, and
// the parser of the two own kinds (the settings bundle and the FTP connections
// file), which both come out as one settings bundle.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "models/settings/settings_bundle.h"

namespace quillet::exchange::settings_exchange {

inline constexpr std::uint64_t kSettingsImportMaxBytes = 67108864;
inline constexpr std::string_view kSettingsImportSubject = "Settings import";
inline constexpr std::string_view kImStockerArchiveSubject = "ImStocker settings archive";

// Only a regular file (links followed) of at most 64 MiB passes: a pipe would block
// the read and a device has no size. Errors "quillet:settingsImportRead|..." with
// the system's text, "<subject> is not a regular file" or "<subject> is too large
// (N bytes; maximum is 67108864 bytes)".
Status check_settings_import_size(const std::filesystem::path& path,
                                  std::string_view subject = kSettingsImportSubject);
// The guard, then the whole file read through a bound: a file that grew past the
// limit since the guard fails with the "too large" text naming the bytes read.
Result<std::string> read_settings_import_file(const std::filesystem::path& path,
                                              std::string_view subject = kSettingsImportSubject);

// A bundle (versions 3 and 4) or an FTP connections file (version 1, returned as a
// version 4 bundle holding only its profiles), with the profiles validated and
// normalised. Errors "quillet:settingsImportRead" (not JSON, or not of either
// shape), "quillet:settingsImportUnknownFormat", "quillet:settingsImportUnsupportedVersion",
// and those of the FTP validation.
Result<SettingsExportBundle> parse_native_settings_file(std::string_view text);

}  // namespace quillet::exchange::settings_exchange
