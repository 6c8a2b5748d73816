#include "exchange/settings_exchange/exchange_operations.h"

#include <string>
#include <utility>

#include "db/repository/definitions.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "ai/prompt_library/prompt_library.h"
#include "services/services.h"
#include "settings/settings_store.h"
#include "exchange/settings_exchange/ftp_exchange.h"
#include "exchange/settings_exchange/imstocker_archive.h"
#include "exchange/settings_exchange/settings_file.h"
#include "exchange/settings_exchange/settings_import.h"

namespace quillet::exchange::settings_exchange {

namespace {

constexpr std::string_view kImStockerFormat = "ims-settings";

bool is_archive(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4); }

SettingsImportModeByGroup all_merge() { return SettingsImportModeByGroup{}; }

// Applies a converted archive and wraps the results with the conversion's side data.
Result<SettingsImportSummary> apply_imstocker(Services& services, const ImStockerDocument& archive,
                                              const SettingsImportModeByGroup& modes, bool apply) {
  ImStockerConversion conversion = convert_imstocker_settings(archive);
  auto results = QTRY(apply_settings_import(services, conversion.groups, modes, apply, false));
  merge_group_import_entries(results, std::move(conversion.warnings));
  SettingsImportSummary summary{std::string(kImStockerFormat), archive.version, std::move(results),
                                std::move(conversion.skipped), std::move(conversion.raw_csv_formats)};
  if (modes.csv_export_profiles == SettingsImportMode::Skip) summary.raw_csv_formats.clear();
  return summary;
}

Result<SettingsImportSummary> apply_native(Services& services, const SettingsExportBundle& bundle,
                                           const SettingsImportModeByGroup& modes, bool apply) {
  auto results = QTRY(apply_settings_import(services, bundle.groups, modes, apply, true));
  return SettingsImportSummary{bundle.format, std::to_string(bundle.format_version), std::move(results), {}, {}};
}

}  // namespace

Result<SettingsExportBundle> build_settings_export_bundle(Services& services, const SettingsExportRequest& request) {
  db::CatalogPool& pool = services.catalog();
  SettingsExportGroups groups;
  if (request.ftp_connections)
    groups.ftp_connections = QTRY(export_host_transfer_profiles(services, request.include_ftp_passwords));
  if (request.statuses) groups.statuses = QTRY(db::list_status_definitions(pool));
  if (request.prompts) groups.prompts = QTRY(ai::prompt_library::export_prompt_library(services));
  if (request.stocks) groups.stocks = QTRY(db::get_stock_definitions(pool));
  if (request.metadata_sets) groups.metadata_sets = QTRY(db::get_metadata_set_definitions(pool));
  if (request.rule_settings)
    groups.rule_settings = models::RuleSettings{QTRY(db::load_rule_setting(pool, "readiness"))};
  if (request.csv_export_profiles || request.trademark_words || request.stop_lists || request.app_prefs ||
      request.keyboard_shortcuts) {
    const AppSettings settings = QTRY(services.settings().load());
    if (request.csv_export_profiles) groups.csv_export_profiles = settings.csv_export_profiles;
    if (request.trademark_words) groups.trademark_words = settings.trademark_words;
    if (request.stop_lists) groups.stop_lists = settings.stop_lists;
    if (request.app_prefs)
      groups.app_prefs = SettingsExportAppPrefs{settings.import_merge_mode, settings.import_ignore_extensions,
                                               settings.sidecar_persistence_mode};
    if (request.keyboard_shortcuts) groups.keyboard_shortcuts = settings.keyboard_shortcuts;
  }
  return make_settings_export_bundle(std::move(groups), services.clock().now());
}

Status export_settings_bundle_to_file(Services& services, const SettingsExportRequest& request,
                                      const std::filesystem::path& path) {
  const SettingsExportBundle bundle = QTRY(build_settings_export_bundle(services, request));
  // Passwords travel in clear (the format has no other form): keep them from
  // other users of the machine.
  const bool carries_passwords = request.ftp_connections && request.include_ftp_passwords;
  StaleTempSweep().clear(services.file_io(), path);
  return write_file_atomic(services.file_io(), path, write_settings_export_bundle(bundle),
                           carries_passwords ? kPrivateFileMode : kUmaskFileMode);
}

Result<SettingsImportDetection> detect_settings_import_format(Services& services, const std::filesystem::path& path) {
  const std::string bytes = QTRY(read_settings_import_file(path));
  if (is_archive(bytes)) {
    const ImStockerDocument archive = QTRY(read_imstocker_settings_bytes(bytes));
    auto preview = QTRY(apply_imstocker(services, archive, all_merge(), false));
    return SettingsImportDetection{std::string(kImStockerFormat), std::move(preview)};
  }
  if (!is_valid_utf8(bytes)) return fail_code_only(err::settingsImportUnknownFormat);
  const SettingsExportBundle bundle = QTRY(parse_native_settings_file(bytes));
  auto preview = QTRY(apply_native(services, bundle, all_merge(), false));
  return SettingsImportDetection{std::string(kSettingsBundleFormat), std::move(preview)};
}

Result<SettingsImportSummary> import_native_settings_bundle(Services& services, const SettingsImportRequest& request) {
  const std::string text = QTRY(read_settings_import_file(request.path));
  if (!is_valid_utf8(text)) return fail_coded(err::settingsImportRead, kInvalidUtf8Stream);
  const SettingsExportBundle bundle = QTRY(parse_native_settings_file(text));
  return apply_native(services, bundle, request.modes, true);
}

Result<SettingsImportSummary> import_imstocker_settings_bundle(Services& services,
                                                               const SettingsImportRequest& request) {
  const ImStockerDocument archive = QTRY(read_imstocker_settings_archive(request.path));
  return apply_imstocker(services, archive, request.modes, true);
}

}  // namespace quillet::exchange::settings_exchange
