// The settings dialog's exchange commands: detection with a preview, the bundle
// export, and the imports of an own settings file and of an ImStocker archive.

#include <string>

#include "models/settings/settings_exchange.h"
#include "exchange/settings_exchange/exchange_operations.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace settings_exchange = quillet::exchange::settings_exchange;

QUILLET_COMMANDS(settings_exchange) {
  list.add("detect_settings_import_format", Mode::blocking, {"path"}, [](App& app, std::string path) {
    return settings_exchange::detect_settings_import_format(app.services(), path);
  });
  list.add("export_settings_bundle_to_file", Mode::blocking, {"request", "path"},
           [](App& app, quillet::SettingsExportRequest request, std::string path) {
             return settings_exchange::export_settings_bundle_to_file(app.services(), request, path);
           });
  list.add("import_native_settings_bundle", Mode::blocking, {"request"},
           [](App& app, quillet::SettingsImportRequest request) {
             return settings_exchange::import_native_settings_bundle(app.services(), request);
           });
  list.add("import_imstocker_settings_bundle", Mode::blocking, {"request"},
           [](App& app, quillet::SettingsImportRequest request) {
             return settings_exchange::import_imstocker_settings_bundle(app.services(), request);
           });
}
