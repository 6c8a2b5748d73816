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
  bool autoCheckAppUpdates = true;
  bool autoUpdateConnectors = true;

  bool operator==(const CloudSettings&) const = default;
};
QUILLET_JSON_RECORD(CloudSettings);

// Member defaults are those of the default record, except the two lists built by
// app_settings_default_csv_profiles and app_settings_default_trademark_words (left
// empty here so that a plain AppSettings{} costs nothing): use default_app_settings().
struct AppSettings {
  std::string language = "en";
  std::string theme = "system";
  int32_t thumbnailSize = 150;
  int32_t gridColumns = 7;
  std::vector<std::string> recentFolders;  // oldest first, newest last
  std::optional<std::string> lastFolder;
  std::optional<std::string> lastSubfolder;
  std::optional<std::string> imstockerAccountId;
  SidecarPersistenceMode sidecarPersistenceMode = SidecarPersistenceMode::Quillet;
  std::string sortField = "name";
  std::string sortDirection = "asc";
  bool filterImages = true;
  bool filterVideos = true;
  bool filterVectors = true;
  bool automationSkipExistingMetadata = true;
  // The four maps are unordered for the front end; sorted here so writing is stable.
  std::map<std::string, double> workspaceScrollPositions;
  std::map<std::string, std::vector<std::string>> workspaceExpandedFolders;
  int32_t sidebarWidth = 205;
  int32_t inspectorWidth = 350;
  int32_t inspectorPreviewHeight = 320;
  std::optional<int32_t> windowWidth;
  std::optional<int32_t> windowHeight;
  bool windowMaximized = false;
  double uiScale = 1.0;
  int32_t ftpParallelUploads = 2;
  std::vector<CsvExportProfile> csvExportProfiles;
  std::optional<std::string> activeCsvExportProfileId;
  std::vector<std::string> csvExportSelectedProfileIds;
  CsvMergeMode importMergeMode = CsvMergeMode::ReplaceAll;
  bool importIgnoreExtensions = false;
  std::vector<std::string> trademarkWords;
  std::vector<StopList> stopLists;
  std::map<std::string, std::vector<std::string>> keyboardShortcuts;
  std::vector<std::string> collectionOrder;
  std::map<std::string, std::string> destinationConnectorPreferences;
  std::vector<std::string> destinationConnectorOrder;
  std::vector<std::string> hostTransferProfileOrder;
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
