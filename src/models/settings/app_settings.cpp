/*
 * Builds the settings record a new profile starts with and gives the settings types their JSON
 * form. The struct leaves two lists empty; default_app_settings fills them from two functions,
 * which the field table also names as computed defaults, so both paths draw on the same lists. The
 * functions at the end are thin wrappers that apply the tables through the json templates.
 */
#include "models/settings/app_settings.h"

#include "models/settings/json_field_forms.h"
#include "models/trademark_words.h"

namespace quillet {

// The settings start from the built-in table that default_trademark_words answers
// too; there is one table.
std::vector<std::string> app_settings_default_trademark_words() {
  return models::default_trademark_words();
}

// Also serves as a template argument in the AppSettings table below, so its signature is tied to
// that use. A fresh list is built on each call, and a caller may change its result freely.
std::vector<CsvExportProfile> app_settings_default_csv_profiles() {
  std::vector<CsvExportProfile> builtin = default_csv_export_profiles();
  std::vector<CsvExportProfile> out;
  out.reserve(builtin.size() + 1);
  out.push_back(default_csv_profile());
  // Moves out of the local vector only, which is not used again.
  for (CsvExportProfile& p : builtin) out.push_back(std::move(p));
  return out;
}

AppSettings default_app_settings() {
  AppSettings s;
  s.csv_export_profiles = app_settings_default_csv_profiles();
  // Has to equal the id of the profile that default_csv_profile returns, the first in the list set
  // above; otherwise the active id would name no profile in a new record.
  s.active_csv_export_profile_id = "default";
  s.trademark_words = app_settings_default_trademark_words();
  return s;
}

}  // namespace quillet

// ----- JSON forms

namespace quillet {

// These texts are the JSON form of the mode. An enumerator can be renamed without effect on stored
// data, but changing a text changes the format.
QUILLET_JSON_ENUM_DEFINE(SidecarPersistenceMode,
    {Dual, "dual"}, {Quillet, "quillet"}, {Imstocker, "imstocker"});

// Both fields are marked as having a default, so a record that lacks either key can still be read.
QUILLET_JSON_RECORD_DEFINE(CloudSettings,
    field<&Self::auto_check_app_updates>("autoCheckAppUpdates").defaulted(),
    field<&Self::auto_update_connectors>("autoUpdateConnectors").defaulted());

// In the array form lastFolder, imstockerAccountId, windowWidth, windowHeight and
// activeCsvExportProfileId must be present (they have no default); every other key
// behaves as in the object form.
QUILLET_JSON_RECORD_DEFINE(AppSettings,
    field<&Self::language>("language"),
    field<&Self::theme>("theme").defaulted(),
    field<&Self::thumbnail_size>("thumbnailSize"),
    field<&Self::grid_columns>("gridColumns"),
    field<&Self::recent_folders>("recentFolders"),
    field<&Self::last_folder>("lastFolder"),
    field<&Self::last_subfolder>("lastSubfolder").defaulted(),
    field<&Self::imstocker_account_id>("imstockerAccountId"),
    field<&Self::sidecar_persistence_mode>("sidecarPersistenceMode").defaulted(),
    field<&Self::sort_field>("sortField"),
    field<&Self::sort_direction>("sortDirection"),
    field<&Self::filter_images>("filterImages"),
    field<&Self::filter_videos>("filterVideos"),
    field<&Self::filter_vectors>("filterVectors"),
    field<&Self::automation_skip_existing_metadata>("automationSkipExistingMetadata").defaulted(),
    field<&Self::workspace_scroll_positions>("workspaceScrollPositions"),
    field<&Self::workspace_expanded_folders>("workspaceExpandedFolders").defaulted(),
    field<&Self::sidebar_width>("sidebarWidth"),
    field<&Self::inspector_width>("inspectorWidth"),
    field<&Self::inspector_preview_height>("inspectorPreviewHeight"),
    field<&Self::window_width>("windowWidth"),
    field<&Self::window_height>("windowHeight"),
    field<&Self::window_maximized>("windowMaximized").defaulted(),
    field<&Self::ui_scale>("uiScale").defaulted(),
    field<&Self::ftp_parallel_uploads>("ftpParallelUploads"),
    field<&Self::csv_export_profiles,
          ComputedDefault<std::vector<CsvExportProfile>, &app_settings_default_csv_profiles>>(
        "csvExportProfiles").defaulted(),
    field<&Self::active_csv_export_profile_id>("activeCsvExportProfileId"),
    field<&Self::csv_export_selected_profile_ids>("csvExportSelectedProfileIds").defaulted(),
    field<&Self::import_merge_mode>("importMergeMode").defaulted(),
    field<&Self::import_ignore_extensions>("importIgnoreExtensions").defaulted(),
    field<&Self::trademark_words,
          ComputedDefault<std::vector<std::string>, &app_settings_default_trademark_words>>(
        "trademarkWords").defaulted(),
    field<&Self::stop_lists>("stopLists").defaulted(),
    field<&Self::keyboard_shortcuts>("keyboardShortcuts").defaulted(),
    field<&Self::collection_order>("collectionOrder").defaulted(),
    field<&Self::destination_connector_preferences>("destinationConnectorPreferences").defaulted(),
    field<&Self::destination_connector_order>("destinationConnectorOrder").defaulted(),
    field<&Self::host_transfer_profile_order>("hostTransferProfileOrder").defaulted(),
    field<&Self::cloud>("cloud").defaulted());

// Takes an already parsed value, so parsing the text and handling its syntax errors is up to the
// caller; a failed conversion comes back in the Result.
Result<AppSettings> app_settings_from_value(const json::Value& value) {
  return json::from_value<AppSettings>(value);
}

std::string serialize_app_settings_ipc(const AppSettings& settings) {
  return json::to_json(settings);
}

// Converts the cloud part alone, with the same field table that the full record uses under its
// "cloud" key, so the two forms cannot drift apart.
Result<CloudSettings> cloud_settings_from_value(const json::Value& value) {
  return json::from_value<CloudSettings>(value);
}

json::Value cloud_settings_to_value(const CloudSettings& cloud) { return json::to_value(cloud); }

// Reading can fail, as the value may be something other than the three known texts, hence the
// Result; the opposite direction starts from an enumerator and returns a plain value.
Result<SidecarPersistenceMode> sidecar_persistence_mode_from_value(const json::Value& value) {
  return json::from_value<SidecarPersistenceMode>(value);
}

json::Value sidecar_persistence_mode_to_value(SidecarPersistenceMode mode) {
  return json::to_value(mode);
}

}  // namespace quillet
