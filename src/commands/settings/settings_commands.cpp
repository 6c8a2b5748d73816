// Settings and update-preference commands of the front end.

#include "models/automation/keyword_settings.h"
#include "models/settings/app_settings.h"
#include "models/settings/app_update_preferences.h"
#include "models/trademark_words.h"
#include "settings/app_update_preferences.h"
#include "settings/recent_folders.h"
#include "settings/settings_store.h"
#include "shell/command.h"

using quillet::AppSettings;
using quillet::AppUpdatePreferences;
using quillet::shell::App;
using quillet::shell::Mode;

QUILLET_COMMANDS(settings) {
  list.add("load_settings", Mode::blocking, {}, [](App& app) { return app.services().settings().load(); });
  list.add("save_settings", Mode::blocking, {"settingsValue"},
           [](App& app, AppSettings settings) { return app.services().settings().write(settings); });
  list.add("add_recent_folder", Mode::blocking, {"folder"}, [](App& app, std::string folder) {
    return quillet::push_recent_folder(app.services().settings(), folder);
  });
  list.add("load_app_update_preferences", Mode::blocking, {},
           [](App& app) { return quillet::load_app_update_preferences(app.services().profile().root()); });
  list.add("save_app_update_preferences", Mode::blocking, {"preferences"},
           [](App& app, AppUpdatePreferences preferences) {
             return quillet::write_app_update_preferences(app.services().file_io(), app.services().profile().root(), preferences);
           });
  list.add("default_trademark_words", Mode::sync, {}, [](App&) { return quillet::models::default_trademark_words(); });
  list.add("get_metadata_shortening_prompt_defaults", Mode::sync, {},
           [](App&) { return quillet::get_metadata_shortening_prompt_defaults(); });
}
