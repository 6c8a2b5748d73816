#pragma once
// JSON forms of the settings records this module stores: the nested records of
// `settings.json` and the app-update preferences file.

#include <string>
#include <string_view>

#include "lib/json/value.h"
#include "lib/result.h"
#include "models/settings/app_settings.h"
#include "models/settings/app_update_preferences.h"

namespace quillet {

// The written forms of settings.json's nested records; reading fails on a member
// of the wrong type (the list that holds it then keeps its default).
Result<CsvExportProfile> csv_export_profile_from_value(const json::Value& v);
json::Value csv_export_profile_to_value(const CsvExportProfile& p);
Result<StopList> stop_list_from_value(const json::Value& v);
json::Value stop_list_to_value(const StopList& l);

// Members in any order, missing or null absent, unknown skipped; a repeated member,
// a value that is neither string nor null, or trailing text fails.
Result<AppUpdatePreferences> read_app_update_preferences_json(std::string_view text);
// Compact, the three members in order, absent as null.
std::string write_app_update_preferences_json(const AppUpdatePreferences& prefs);

}  // namespace quillet
