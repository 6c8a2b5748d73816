#pragma once
// The settings export bundle: the document the settings export writes and the
// native settings import reads back, with its groups and app preferences.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/automation/prompts.h"
#include "models/catalog/metadata_set.h"
#include "models/catalog/status_definition.h"
#include "models/catalog/stock_definition.h"
#include "models/settings/app_settings.h"
#include "models/settings/csv_export.h"
#include "models/settings/settings_exchange.h"

namespace quillet {

struct SettingsExportAppPrefs {
  CsvMergeMode import_merge_mode = CsvMergeMode::ReplaceAll;
  bool import_ignore_extensions = false;
  SidecarPersistenceMode sidecar_persistence_mode = SidecarPersistenceMode::Quillet;

  bool operator==(const SettingsExportAppPrefs&) const = default;
};
QUILLET_JSON_RECORD(SettingsExportAppPrefs);

// A group left absent was not exported; a present one may be empty.
struct SettingsExportGroups {
  std::optional<std::vector<models::StatusDefinition>> statuses;
  std::optional<std::vector<models::StockDefinition>> stocks;
  std::optional<std::vector<models::MetadataSetDefinition>> metadata_sets;
  std::optional<models::RuleSettings> rule_settings;  // the catalog's readiness rule
  std::optional<std::vector<CsvExportProfile>> csv_export_profiles;
  std::optional<std::vector<std::string>> trademark_words;
  std::optional<std::vector<StopList>> stop_lists;
  std::optional<SettingsExportAppPrefs> app_prefs;
  std::optional<std::map<std::string, std::vector<std::string>>> keyboard_shortcuts;
  std::optional<std::vector<PortableProfile>> ftp_connections;
  std::optional<std::vector<PortablePromptSlot>> prompts;

  bool operator==(const SettingsExportGroups&) const = default;
};
QUILLET_JSON_RECORD(SettingsExportGroups);

struct SettingsExportBundle {
  std::string format = "quillet-settings";
  uint32_t format_version = 4;
  std::string exported_at;
  std::string quillet_version;
  SettingsExportGroups groups;

  bool operator==(const SettingsExportBundle&) const = default;
};
QUILLET_JSON_RECORD(SettingsExportBundle);

inline constexpr const char* kSettingsBundleFormat = "quillet-settings";
inline constexpr uint32_t kSettingsBundleFormatVersion = 4;

// A bundle of the given groups with the header of an export made at `exported_at`:
// format "quillet-settings", version 4, that time in UTC and the program's version.
SettingsExportBundle make_settings_export_bundle(SettingsExportGroups groups,
                                                 std::chrono::system_clock::time_point exported_at);

// The bundle is always read from the value tree of the whole file (a key given
// twice keeps its later value) and written pretty.
Result<SettingsExportBundle> read_settings_export_bundle(const json::Value& value);
std::string write_settings_export_bundle(const SettingsExportBundle& bundle);

}  // namespace quillet
