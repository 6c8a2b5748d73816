#pragma once
// The four operations of the settings dialog: detection of a chosen file with a
// dry-run preview of its import, the bundle export, and the imports of an own
// settings file and of an ImStocker settings archive.

#include <filesystem>

#include "lib/result.h"
#include "models/settings/settings_bundle.h"
#include "models/settings/settings_exchange.h"

namespace quillet {
class Services;
}

namespace quillet::exchange::settings_exchange {

// The chosen groups, each read from its own source (no transaction spans them).
Result<SettingsExportBundle> build_settings_export_bundle(Services& services, const SettingsExportRequest& request);
// The bundle written pretty and atomically; one that carries passwords is readable
// by the user alone. A failure leaves an existing file untouched.
Status export_settings_bundle_to_file(Services& services, const SettingsExportRequest& request,
                                      const std::filesystem::path& path);

// Recognises an own bundle, an FTP connections file or an ImStocker archive and
// previews its import in merge mode. Writes nothing.
Result<SettingsImportDetection> detect_settings_import_format(Services& services, const std::filesystem::path& path);

Result<SettingsImportSummary> import_native_settings_bundle(Services& services, const SettingsImportRequest& request);
Result<SettingsImportSummary> import_imstocker_settings_bundle(Services& services,
                                                               const SettingsImportRequest& request);

}  // namespace quillet::exchange::settings_exchange
