#include "models/settings/settings_exchange.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(SettingsExportRequest,
    field<&Self::statuses>("statuses"),
    field<&Self::stocks>("stocks"),
    field<&Self::metadata_sets>("metadataSets"),
    field<&Self::rule_settings>("ruleSettings"),
    field<&Self::csv_export_profiles>("csvExportProfiles"),
    field<&Self::trademark_words>("trademarkWords"),
    field<&Self::stop_lists>("stopLists"),
    field<&Self::app_prefs>("appPrefs"),
    field<&Self::keyboard_shortcuts>("keyboardShortcuts").defaulted(),
    field<&Self::ftp_connections>("ftpConnections").defaulted(),
    field<&Self::include_ftp_passwords>("includeFtpPasswords").defaulted(),
    field<&Self::prompts>("prompts").defaulted());

QUILLET_JSON_ENUM_DEFINE(SettingsImportMode,
    {Merge, "merge"}, {Replace, "replace"}, {Skip, "skip"});

QUILLET_JSON_RECORD_DEFINE_WITH(SettingsImportModeByGroup, record_options().defaulted(),
    field<&Self::statuses>("statuses"),
    field<&Self::stocks>("stocks"),
    field<&Self::metadata_sets>("metadataSets"),
    field<&Self::rule_settings>("ruleSettings"),
    field<&Self::csv_export_profiles>("csvExportProfiles"),
    field<&Self::trademark_words>("trademarkWords"),
    field<&Self::stop_lists>("stopLists"),
    field<&Self::app_prefs>("appPrefs"),
    field<&Self::keyboard_shortcuts>("keyboardShortcuts"),
    field<&Self::ftp_connections>("ftpConnections"),
    field<&Self::prompts>("prompts"));

QUILLET_JSON_RECORD_DEFINE(SettingsImportRequest,
    field<&Self::path>("path"),
    field<&Self::modes>("modes").defaulted());

QUILLET_JSON_RECORD_DEFINE_WITH(PortableProfile, record_options().no_array_form(),
    field<&Self::id>("id"),
    field<&Self::title>("title"),
    field<&Self::protocol>("protocol"),
    field<&Self::host>("host"),
    field<&Self::port>("port"),
    field<&Self::remote_directory>("remoteDirectory").defaulted(),
    field<&Self::host_key_sha256>("hostKeySha256").defaulted(),
    field<&Self::username>("username").defaulted().omit_when_none(),
    field<&Self::password>("password").defaulted().omit_when_none(),
    field<&Self::linked_account>("linkedAccount").defaulted().omit_when_none());

QUILLET_JSON_RECORD_DEFINE(FtpV1,
    field<&Self::format_version>("formatVersion"),
    field<&Self::exported_at>("exportedAt"),
    field<&Self::profiles>("profiles"));

QUILLET_JSON_RECORD_DEFINE(FtpExchangeFailure,
    field<&Self::title>("title"),
    field<&Self::error>("error"));

QUILLET_JSON_RECORD_DEFINE(FtpExchangeResult,
    field<&Self::added>("added"),
    field<&Self::updated>("updated"),
    field<&Self::skipped>("skipped"),
    field<&Self::unlinked>("unlinked"),
    field<&Self::failed>("failed"));

QUILLET_JSON_RECORD_DEFINE(SettingsImportGroupResult,
    field<&Self::group>("group"),
    field<&Self::added>("added"),
    field<&Self::updated>("updated"),
    field<&Self::warnings>("warnings"),
    field<&Self::ftp>("ftp").omit_when_none());

QUILLET_JSON_RECORD_DEFINE(SettingsImportSkip,
    field<&Self::group>("group"),
    field<&Self::reason>("reason"),
    field<&Self::count>("count").omit_when_none());

QUILLET_JSON_RECORD_DEFINE(SettingsImportSummary,
    field<&Self::source_format>("sourceFormat"),
    field<&Self::source_version>("sourceVersion"),
    field<&Self::imported>("imported"),
    field<&Self::skipped>("skipped"),
    field<&Self::raw_csv_formats>("rawCsvFormats").defaulted().omit_when_empty());

QUILLET_JSON_RECORD_DEFINE(SettingsImportDetection,
    field<&Self::format>("format"),
    field<&Self::preview>("preview"));

}  // namespace quillet
