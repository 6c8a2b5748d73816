#include "models/settings/app_update_preferences.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(AppUpdatePreferences,
    field<&Self::skipped_version>("skippedVersion").defaulted(),
    field<&Self::reminder_version>("reminderVersion").defaulted(),
    field<&Self::remind_after>("remindAfter").defaulted());

Result<AppUpdatePreferences> app_update_preferences_from_value(const json::Value& value) {
  return json::from_value<AppUpdatePreferences>(value);
}

Result<AppUpdatePreferences> app_update_preferences_from_json_text(std::string_view text) {
  return json::from_text<AppUpdatePreferences>(text);
}

std::string serialize_app_update_preferences(const AppUpdatePreferences& preferences) {
  return json::to_json(preferences);
}

}  // namespace quillet
