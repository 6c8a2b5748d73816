/*
 * Guards, reads and parses a settings file picked for import. The size check runs before the file
 * is opened for reading, and the read is bounded again because the file can change in between. The
 * parser looks at the "format" member to choose between the two accepted shapes, brings both into
 * one bundle, and then applies the same version and profile checks to either.
 */
#include "exchange/settings_exchange/settings_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/read_file.h"
#include "models/settings/settings_exchange.h"
#include "exchange/settings_exchange/ftp_exchange.h"

namespace quillet::exchange::settings_exchange {

namespace {

Error too_large(std::string_view subject, std::uint64_t size) {
  return fail_coded(err::settingsImportRead, fmt::format("{} is too large ({} bytes; maximum is {} bytes)", subject,
                                                         size, kSettingsImportMaxBytes));
}

constexpr std::string_view kFtpConnectionsFormat = "quillet-ftp-connections";

}  // namespace

Status check_settings_import_size(const std::filesystem::path& path, std::string_view subject) {
  struct stat st{};
  // errno is taken straight after the failed call, before another call can change it.
  if (::stat(path.c_str(), &st) != 0) return Error{coded_error_io(err::settingsImportRead, errno)};
  if (!S_ISREG(st.st_mode)) return fail_coded(err::settingsImportRead, fmt::format("{} is not a regular file", subject));
  // The cast comes after the regular-file test, since the size has a dependable meaning only for
  // such a file.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kSettingsImportMaxBytes) return too_large(subject, size);
  return ok_status();
}

Result<std::string> read_settings_import_file(const std::filesystem::path& path, std::string_view subject) {
  QTRY(check_settings_import_size(path, subject));
  std::string bytes;
  // One byte past the limit is enough to detect an oversized file without reading all of it: a
  // file of 67108864 bytes passes, and a longer one stops at 67108865 and fails below.
  if (int rc = read_file_prefix(path, kSettingsImportMaxBytes + 1, bytes); rc != 0)
    return Error{coded_error_io(err::settingsImportRead, rc)};
  if (bytes.size() > kSettingsImportMaxBytes) return too_large(subject, bytes.size());
  return bytes;
}

Result<SettingsExportBundle> parse_native_settings_file(std::string_view text) {
  auto value = json::parse_json_value(text);
  if (!value) return fail_code_only(err::settingsImportRead);
  SettingsExportBundle bundle;
  // A value that is not an object, or has no text "format", goes on to the bundle reader, which
  // decides whether it is acceptable.
  const json::Value* format = value->is_object() ? value->find("format") : nullptr;
  if (format && format->is_string() && format->as_string() == kFtpConnectionsFormat) {
    auto file = json::from_value<FtpV1>(*value);
    if (!file) return fail_code_only(err::settingsImportRead);
    // The connections file has its own version numbering, so it is checked here, before the
    // bundle's version is filled in for the shared check below.
    if (file->format_version != 1) return fail_code_only(err::settingsImportUnsupportedVersion);
    bundle.format = kSettingsBundleFormat;
    bundle.format_version = kSettingsBundleFormatVersion;
    bundle.exported_at = std::move(file->exported_at);
    bundle.groups.ftp_connections = std::move(file->profiles);
  } else {
    auto read = read_settings_export_bundle(*value);
    if (!read) return fail_code_only(err::settingsImportRead);
    bundle = std::move(*read);
    if (bundle.format != kSettingsBundleFormat) return fail_code_only(err::settingsImportUnknownFormat);
  }
  // Version 3 is accepted only without connection profiles; a version 3 bundle that holds them is
  // refused as unsupported.
  if ((bundle.format_version != 3 && bundle.format_version != 4) ||
      (bundle.format_version == 3 && bundle.groups.ftp_connections))
    return fail_code_only(err::settingsImportUnsupportedVersion);
  // Validation also rewrites the profile definitions in place, so the returned bundle holds the
  // normalised ones. Its own error codes reach the caller unchanged.
  if (bundle.groups.ftp_connections) QTRY(validate_ftp_exchange(*bundle.groups.ftp_connections));
  return bundle;
}

}  // namespace quillet::exchange::settings_exchange
