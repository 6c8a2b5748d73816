#pragma once
// AppSettings: the one settings record of a profile, with its nested cloud settings,
// the sidecar persistence mode and the values a profile starts with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/settings/csv_export.h"

namespace quillet {

namespace json {
class Value;
}

enum class SidecarPersistenceMode { Dual, Quillet, Imstocker };
QUILLET_JSON_ENUM(SidecarPersistenceMode);

struct CloudSettings {
  bool auto_check_app_updates = true;
  bool auto_update_connectors = true;

  bool operator==(const CloudSettings&) const = default;
};
QUILLET_JSON_RECORD(CloudSettings);

// Member defaults are those of the default record, except the two lists built by
// app_settings_default_csv_profiles and app_settings_default_trademark_words (left
// empty here so that a plain AppSettings{} costs nothing): use default_app_settings().
struct AppSettings {
  std::string language = "en";
  std::string theme = "system";
  int32_t thumbnail_size = 150;
  int32_t grid_columns = 7;
  std::vector<std::string> recent_folders;  // oldest first, newest last
  std::optional<std::string> last_folder;
  std::optional<std::string> last_subfolder;
  std::optional<std::string> imstocker_account_id;
  SidecarPersistenceMode sidecar_persistence_mode = SidecarPersistenceMode::Quillet;
  std::string sort_field = "name";
  std::string sort_direction = "asc";
  bool filter_images = true;
  bool filter_videos = true;
  bool filter_vectors = true;
  bool automation_skip_existing_metadata = true;
  // The four maps are unordered for the front end; sorted here so writing is stable.
  std::map<std::string, double> workspace_scroll_positions;
  std::map<std::string, std::vector<std::string>> workspace_expanded_folders;
  int32_t sidebar_width = 205;
  int32_t inspector_width = 350;
  int32_t inspector_preview_height = 320;
  std::optional<int32_t> window_width;
  std::optional<int32_t> window_height;
  bool window_maximized = false;
  double ui_scale = 1.0;
  int32_t ftp_parallel_uploads = 2;
  std::vector<CsvExportProfile> csv_export_profiles;
  std::optional<std::string> active_csv_export_profile_id;
  std::vector<std::string> csv_export_selected_profile_ids;
  CsvMergeMode import_merge_mode = CsvMergeMode::ReplaceAll;
  bool import_ignore_extensions = false;
  std::vector<std::string> trademark_words;
  std::vector<StopList> stop_lists;
  std::map<std::string, std::vector<std::string>> keyboard_shortcuts;
  std::vector<std::string> collection_order;
  std::map<std::string, std::string> destination_connector_preferences;
  std::vector<std::string> destination_connector_order;
  std::vector<std::string> host_transfer_profile_order;
  CloudSettings cloud;

  bool operator==(const AppSettings&) const = default;
};
QUILLET_JSON_RECORD(AppSettings);

// The default trademark word list: the built-in table of models/trademark_words.h.
std::vector<std::string> app_settings_default_trademark_words();
// The program's own profile ("default") first, then the built-in agency profiles.
std::vector<CsvExportProfile> app_settings_default_csv_profiles();
// The record a profile without settings.json starts from (language "en"; the
// settings store swaps in the user's UI language).
AppSettings default_app_settings();

// JSON forms (camelCase). The reader takes the object or the array form and neither
// clamps nor normalises; the writer writes all 38 keys compact.
Result<AppSettings> app_settings_from_value(const json::Value& value);
std::string serialize_app_settings_ipc(const AppSettings& settings);
Result<CloudSettings> cloud_settings_from_value(const json::Value& value);
json::Value cloud_settings_to_value(const CloudSettings& cloud);
Result<SidecarPersistenceMode> sidecar_persistence_mode_from_value(const json::Value& value);
json::Value sidecar_persistence_mode_to_value(SidecarPersistenceMode mode);

}  // namespace quillet
