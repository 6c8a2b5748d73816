// Writing the selected assets' metadata into CSV upload sheets, through one
// profile into one file or through several profiles into a folder.

#include <optional>
#include <string>
#include <vector>

#include "exchange/csv_exchange/csv_export.h"
#include "models/settings/csv_export.h"
#include "shell/command.h"

using quillet::CsvExportProfile;
using quillet::shell::App;
using quillet::shell::Mode;
namespace csv_exchange = quillet::exchange::csv_exchange;

QUILLET_COMMANDS(csv_export) {
  list.add("export_metadata_csv", Mode::blocking, {"assetIds", "path", "profile"},
           [](App& app, std::vector<std::string> ids, std::string path, std::optional<CsvExportProfile> profile) {
             return csv_exchange::export_metadata_csv(app.services().file_io(), app.services().catalog(), ids, path,
                                                      profile);
           });
  list.add("export_metadata_csv_batch", Mode::blocking, {"assetIds", "directory", "profiles"},
           [](App& app, std::vector<std::string> ids, std::string directory, std::vector<CsvExportProfile> profiles) {
             return csv_exchange::export_metadata_csv_batch(app.services().file_io(), app.services().catalog(), ids,
                                                            directory, profiles, app.services().clock().now());
           });
}
