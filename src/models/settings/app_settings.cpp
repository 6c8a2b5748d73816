#include "models/settings/app_settings.h"

#include "models/settings/json_field_forms.h"
#include "models/trademark_words.h"

namespace quillet {

// The settings start from the built-in table that default_trademark_words answers
// too; there is one table.
std::vector<std::string> app_settings_default_trademark_words() {
  return models::default_trademark_words();
}

std::vector<CsvExportProfile> app_settings_default_csv_profiles() {
  std::vector<CsvExportProfile> builtin = default_csv_export_profiles();
  std::vector<CsvExportProfile> out;
  out.reserve(builtin.size() + 1);
  out.push_back(default_csv_profile());
  for (CsvExportProfile& p : builtin) out.push_back(std::move(p));
  return out;
}

AppSettings default_app_settings() {
  AppSettings s;
  s.csvExportProfiles = app_settings_default_csv_profiles();
  s.activeCsvExportProfileId = "default";
  s.trademarkWords = app_settings_default_trademark_words();
  return s;
}

}  // namespace quillet

// ----- JSON forms

namespace quillet {

QUILLET_JSON_ENUM_DEFINE(SidecarPersistenceMode,
    {Dual, "dual"}, {Quillet, "quillet"}, {Imstocker, "imstocker"});

QUILLET_JSON_RECORD_DEFINE(CloudSettings,
    field<&Self::autoCheckAppUpdates>("autoCheckAppUpdates").defaulted(),
    field<&Self::autoUpdateConnectors>("autoUpdateConnectors").defaulted());

// In the array form lastFolder, imstockerAccountId, windowWidth, windowHeight and
// activeCsvExportProfileId must be present (they have no default); every other key
// behaves as in the object form.
QUILLET_JSON_RECORD_DEFINE(AppSettings,
    field<&Self::language>("language"),
    field<&Self::theme>("theme").defaulted(),
    field<&Self::thumbnailSize>("thumbnailSize"),
    field<&Self::gridColumns>("gridColumns"),
    field<&Self::recentFolders>("recentFolders"),
    field<&Self::lastFolder>("lastFolder"),
    field<&Self::lastSubfolder>("lastSubfolder").defaulted(),
    field<&Self::imstockerAccountId>("imstockerAccountId"),
    field<&Self::sidecarPersistenceMode>("sidecarPersistenceMode").defaulted(),
    field<&Self::sortField>("sortField"),
    field<&Self::sortDirection>("sortDirection"),
    field<&Self::filterImages>("filterImages"),
    field<&Self::filterVideos>("filterVideos"),
    field<&Self::filterVectors>("filterVectors"),
    field<&Self::automationSkipExistingMetadata>("automationSkipExistingMetadata").defaulted(),
    field<&Self::workspaceScrollPositions>("workspaceScrollPositions"),
    field<&Self::workspaceExpandedFolders>("workspaceExpandedFolders").defaulted(),
    field<&Self::sidebarWidth>("sidebarWidth"),
    field<&Self::inspectorWidth>("inspectorWidth"),
    field<&Self::inspectorPreviewHeight>("inspectorPreviewHeight"),
    field<&Self::windowWidth>("windowWidth"),
    field<&Self::windowHeight>("windowHeight"),
    field<&Self::windowMaximized>("windowMaximized").defaulted(),
    field<&Self::uiScale>("uiScale").defaulted(),
    field<&Self::ftpParallelUploads>("ftpParallelUploads"),
    field<&Self::csvExportProfiles,
          ComputedDefault<std::vector<CsvExportProfile>, &app_settings_default_csv_profiles>>(
        "csvExportProfiles").defaulted(),
    field<&Self::activeCsvExportProfileId>("activeCsvExportProfileId"),
    field<&Self::csvExportSelectedProfileIds>("csvExportSelectedProfileIds").defaulted(),
    field<&Self::importMergeMode>("importMergeMode").defaulted(),
    field<&Self::importIgnoreExtensions>("importIgnoreExtensions").defaulted(),
    field<&Self::trademarkWords,
          ComputedDefault<std::vector<std::string>, &app_settings_default_trademark_words>>(
        "trademarkWords").defaulted(),
    field<&Self::stopLists>("stopLists").defaulted(),
    field<&Self::keyboardShortcuts>("keyboardShortcuts").defaulted(),
    field<&Self::collectionOrder>("collectionOrder").defaulted(),
    field<&Self::destinationConnectorPreferences>("destinationConnectorPreferences").defaulted(),
    field<&Self::destinationConnectorOrder>("destinationConnectorOrder").defaulted(),
    field<&Self::hostTransferProfileOrder>("hostTransferProfileOrder").defaulted(),
    field<&Self::cloud>("cloud").defaulted());

Result<AppSettings> app_settings_from_value(const json::Value& value) {
  return json::from_value<AppSettings>(value);
}

std::string serialize_app_settings_ipc(const AppSettings& settings) {
  return json::to_json(settings);
}

Result<CloudSettings> cloud_settings_from_value(const json::Value& value) {
  return json::from_value<CloudSettings>(value);
}

json::Value cloud_settings_to_value(const CloudSettings& cloud) { return json::to_value(cloud); }

Result<SidecarPersistenceMode> sidecar_persistence_mode_from_value(const json::Value& value) {
  return json::from_value<SidecarPersistenceMode>(value);
}

json::Value sidecar_persistence_mode_to_value(SidecarPersistenceMode mode) {
  return json::to_value(mode);
}

}  // namespace quillet
