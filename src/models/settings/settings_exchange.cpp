#include "models/settings/settings_exchange.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(SettingsExportRequest,
    field<&Self::statuses>("statuses"),
    field<&Self::stocks>("stocks"),
    field<&Self::metadataSets>("metadataSets"),
    field<&Self::ruleSettings>("ruleSettings"),
    field<&Self::csvExportProfiles>("csvExportProfiles"),
    field<&Self::trademarkWords>("trademarkWords"),
    field<&Self::stopLists>("stopLists"),
    field<&Self::appPrefs>("appPrefs"),
    field<&Self::keyboardShortcuts>("keyboardShortcuts").defaulted(),
    field<&Self::ftpConnections>("ftpConnections").defaulted(),
    field<&Self::includeFtpPasswords>("includeFtpPasswords").defaulted(),
    field<&Self::prompts>("prompts").defaulted());

QUILLET_JSON_ENUM_DEFINE(SettingsImportMode,
    {Merge, "merge"}, {Replace, "replace"}, {Skip, "skip"});

QUILLET_JSON_RECORD_DEFINE_WITH(SettingsImportModeByGroup, record_options().defaulted(),
    field<&Self::statuses>("statuses"),
    field<&Self::stocks>("stocks"),
    field<&Self::metadataSets>("metadataSets"),
    field<&Self::ruleSettings>("ruleSettings"),
    field<&Self::csvExportProfiles>("csvExportProfiles"),
    field<&Self::trademarkWords>("trademarkWords"),
    field<&Self::stopLists>("stopLists"),
    field<&Self::appPrefs>("appPrefs"),
    field<&Self::keyboardShortcuts>("keyboardShortcuts"),
    field<&Self::ftpConnections>("ftpConnections"),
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
    field<&Self::remoteDirectory>("remoteDirectory").defaulted(),
    field<&Self::hostKeySha256>("hostKeySha256").defaulted(),
    field<&Self::username>("username").defaulted().omit_when_none(),
    field<&Self::password>("password").defaulted().omit_when_none(),
    field<&Self::linkedAccount>("linkedAccount").defaulted().omit_when_none());

QUILLET_JSON_RECORD_DEFINE(FtpV1,
    field<&Self::formatVersion>("formatVersion"),
    field<&Self::exportedAt>("exportedAt"),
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
    field<&Self::sourceFormat>("sourceFormat"),
    field<&Self::sourceVersion>("sourceVersion"),
    field<&Self::imported>("imported"),
    field<&Self::skipped>("skipped"),
    field<&Self::rawCsvFormats>("rawCsvFormats").defaulted().omit_when_empty());

QUILLET_JSON_RECORD_DEFINE(SettingsImportDetection,
    field<&Self::format>("format"),
    field<&Self::preview>("preview"));

}  // namespace quillet
