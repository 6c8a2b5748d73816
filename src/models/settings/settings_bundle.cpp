#include "models/settings/settings_bundle.h"

#include "lib/json/record.h"
#include "lib/text.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(SettingsExportAppPrefs,
    field<&Self::importMergeMode>("importMergeMode").defaulted(),
    field<&Self::importIgnoreExtensions>("importIgnoreExtensions").defaulted(),
    field<&Self::sidecarPersistenceMode>("sidecarPersistenceMode").defaulted());

QUILLET_JSON_RECORD_DEFINE(SettingsExportGroups,
    field<&Self::statuses>("statuses").defaulted().omit_when_none(),
    field<&Self::stocks>("stocks").defaulted().omit_when_none(),
    field<&Self::metadataSets>("metadataSets").defaulted().omit_when_none(),
    field<&Self::ruleSettings>("ruleSettings").defaulted().omit_when_none(),
    field<&Self::csvExportProfiles>("csvExportProfiles").defaulted().omit_when_none(),
    field<&Self::trademarkWords>("trademarkWords").defaulted().omit_when_none(),
    field<&Self::stopLists>("stopLists").defaulted().omit_when_none(),
    field<&Self::appPrefs>("appPrefs").defaulted().omit_when_none(),
    field<&Self::keyboardShortcuts>("keyboardShortcuts").defaulted().omit_when_none(),
    field<&Self::ftpConnections>("ftpConnections").defaulted().omit_when_none(),
    field<&Self::prompts>("prompts").defaulted().omit_when_none());

QUILLET_JSON_RECORD_DEFINE(SettingsExportBundle,
    field<&Self::format>("format"),
    field<&Self::formatVersion>("formatVersion"),
    field<&Self::exportedAt>("exportedAt"),
    field<&Self::quilletVersion>("quilletVersion"),
    field<&Self::groups>("groups"));

SettingsExportBundle make_settings_export_bundle(SettingsExportGroups groups) {
  SettingsExportBundle bundle;
  bundle.format = kSettingsBundleFormat;
  bundle.formatVersion = kSettingsBundleFormatVersion;
  bundle.exportedAt = now_rfc3339_utc();
  bundle.quilletVersion = QUILLET_VERSION;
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
