// Reading metadata CSV files back: which export profile a file follows, and a
// preview of what its rows would change on the selected assets.

#include <optional>
#include <string>
#include <vector>

#include "exchange/csv_exchange/csv_import.h"
#include "models/settings/csv_export.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace csv_exchange = quillet::exchange::csv_exchange;

QUILLET_COMMANDS(csv_import) {
  list.add("detect_csv_import_format", Mode::blocking, {"assetIds", "path", "profiles"},
           [](App& app, std::vector<std::string> ids, std::string path,
              std::vector<quillet::CsvExportProfile> profiles) {
             return csv_exchange::detect_csv_import_format(app.services().catalog(), ids, path, profiles);
           });
  list.add("preview_metadata_csv", Mode::blocking, {"assetIds", "path", "profile", "options", "metadataSet"},
           [](App& app, std::vector<std::string> ids, std::string path, quillet::CsvExportProfile profile,
              csv_exchange::CsvImportOptions options, std::optional<std::string> metadata_set) {
             return csv_exchange::preview_metadata_csv(app.services().catalog(), ids, path, profile, options,
                                                       metadata_set);
           });
}
