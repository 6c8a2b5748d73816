// The user's definition settings and the agency CSV layouts the program ships with.

#include <utility>

#include "catalog/definitions/definition_settings.h"
#include "models/settings/csv_export.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;

QUILLET_COMMANDS(definition_settings) {
  // Awaited: the checks run in the command's own task, and only storing goes to
  // the blocking pool.
  list.add("save_definition_settings", Mode::awaited, {"request"},
           [](App& app, quillet::catalog::definitions::DefinitionSettingsRequest request) {
             return quillet::catalog::definitions::save_definition_settings(app.services(), std::move(request));
           });
  list.add("default_csv_export_profiles", Mode::sync, {},
           [](App&) { return quillet::default_csv_export_profiles(); });
}
