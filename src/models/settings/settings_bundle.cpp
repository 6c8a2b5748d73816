#include "models/settings/settings_bundle.h"

#include "lib/json/record.h"
#include "lib/text.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(SettingsExportAppPrefs,
    field<&Self::import_merge_mode>("importMergeMode").defaulted(),
    field<&Self::import_ignore_extensions>("importIgnoreExtensions").defaulted(),
    field<&Self::sidecar_persistence_mode>("sidecarPersistenceMode").defaulted());

QUILLET_JSON_RECORD_DEFINE(SettingsExportGroups,
    field<&Self::statuses>("statuses").defaulted().omit_when_none(),
    field<&Self::stocks>("stocks").defaulted().omit_when_none(),
    field<&Self::metadata_sets>("metadataSets").defaulted().omit_when_none(),
    field<&Self::rule_settings>("ruleSettings").defaulted().omit_when_none(),
    field<&Self::csv_export_profiles>("csvExportProfiles").defaulted().omit_when_none(),
    field<&Self::trademark_words>("trademarkWords").defaulted().omit_when_none(),
    field<&Self::stop_lists>("stopLists").defaulted().omit_when_none(),
    field<&Self::app_prefs>("appPrefs").defaulted().omit_when_none(),
    field<&Self::keyboard_shortcuts>("keyboardShortcuts").defaulted().omit_when_none(),
    field<&Self::ftp_connections>("ftpConnections").defaulted().omit_when_none(),
    field<&Self::prompts>("prompts").defaulted().omit_when_none());

QUILLET_JSON_RECORD_DEFINE(SettingsExportBundle,
    field<&Self::format>("format"),
    field<&Self::format_version>("formatVersion"),
    field<&Self::exported_at>("exportedAt"),
    field<&Self::quillet_version>("quilletVersion"),
    field<&Self::groups>("groups"));

SettingsExportBundle make_settings_export_bundle(SettingsExportGroups groups,
                                                 std::chrono::system_clock::time_point exported_at) {
  SettingsExportBundle bundle;
  bundle.format = kSettingsBundleFormat;
  bundle.format_version = kSettingsBundleFormatVersion;
  bundle.exported_at = rfc3339_utc_millis(exported_at);
  bundle.quillet_version = QUILLET_VERSION;
  bundle.groups = std::move(groups);
  return bundle;
}

Result<SettingsExportBundle> read_settings_export_bundle(const json::Value& value) {
  return json::from_value<SettingsExportBundle>(value);
}

std::string write_settings_export_bundle(const SettingsExportBundle& bundle) {
  return json::to_json_pretty(bundle);
}

}  // namespace quillet
