#pragma once
// The user's answers to an offered application update, kept in
// cloud/app-update-preferences.json.

#include <optional>
#include <string>
#include <string_view>

#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet {

namespace json {
class Value;
}

struct AppUpdatePreferences {
  std::optional<std::string> skipped_version;
  std::optional<std::string> reminder_version;
  std::optional<std::string> remind_after;

  bool operator==(const AppUpdatePreferences&) const = default;
};
QUILLET_JSON_RECORD(AppUpdatePreferences);

// Readers of the IPC argument (object or array form) and of the file text; the
// writer gives the compact text of both, every key present. The store checks the
// record's invariants; these only check JSON types.
Result<AppUpdatePreferences> app_update_preferences_from_value(const json::Value& value);
Result<AppUpdatePreferences> app_update_preferences_from_json_text(std::string_view text);
std::string serialize_app_update_preferences(const AppUpdatePreferences& preferences);

}  // namespace quillet
