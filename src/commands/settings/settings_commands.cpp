// Settings and update-preference commands of the front end.

#include "settings/settings_commands.h"

#include "models/automation/keyword_settings.h"
#include "models/trademark_words.h"
#include "shell/command.h"

using quillet::AppSettings;
using quillet::AppUpdatePreferences;
using quillet::shell::App;
using quillet::shell::Mode;

QUILLET_COMMANDS(settings) {
  list.add("load_settings", Mode::blocking, {}, [](App&) { return quillet::load_settings_command(); });
  list.add("save_settings", Mode::blocking, {"settingsValue"},
           [](App&, AppSettings settings) { return quillet::save_settings_command(settings); });
  list.add("add_recent_folder", Mode::blocking, {"folder"},
           [](App&, std::string folder) { return quillet::add_recent_folder_command(folder); });
  list.add("load_app_update_preferences", Mode::blocking, {},
           [](App&) { return quillet::load_app_update_preferences_command(); });
  list.add("save_app_update_preferences", Mode::blocking, {"preferences"},
           [](App&, AppUpdatePreferences preferences) {
             return quillet::save_app_update_preferences_command(preferences);
           });
  list.add("default_trademark_words", Mode::sync, {}, [](App&) { return quillet::models::default_trademark_words(); });
  list.add("get_metadata_shortening_prompt_defaults", Mode::sync, {},
           [](App&) { return quillet::get_metadata_shortening_prompt_defaults(); });
}
