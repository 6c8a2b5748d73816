#include "settings/settings_store.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <limits>
#include <unordered_set>

#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "lib/read_file.h"
#include "models/settings/settings_format.h"
#include "settings/csv_profiles.h"
#include "settings/sanitisers.h"
#include "settings/settings_rules.h"

namespace quillet {

namespace fs = std::filesystem;
namespace rules = settings_rules;

namespace {


// ---- reading helpers ----------------------------------------------------------

// The member under the PascalCase key, else under its camelCase spelling.
const json::Value* lookup(const json::Object& doc, std::string_view pascal,
                          std::string_view camel = {}) {
  if (const json::Value* v = doc.find(pascal)) return v;
  if (!camel.empty()) return doc.find(camel);
  return nullptr;
}

const std::string* as_string(const json::Value* v) { return v ? v->if_string() : nullptr; }

// An integer written without fraction or exponent that fits 32 bits.
std::optional<int32_t> as_i32(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_u64() && v->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return static_cast<int32_t>(v->as_u64());
  if (v->is_i64() && v->as_i64() >= std::numeric_limits<int32_t>::min())
    return static_cast<int32_t>(v->as_i64());
  return std::nullopt;
}

std::optional<int64_t> as_i64(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_u64() && v->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->as_u64());
  if (v->is_i64()) return v->as_i64();
  return std::nullopt;
}

std::optional<double> as_number(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_i64()) return static_cast<double>(v->as_i64());
  if (v->is_f64()) return v->as_f64();
  return std::nullopt;
}

bool bool_or(const json::Value* v, bool fallback) {
  return v && v->is_bool() ? v->as_bool() : fallback;
}

int32_t size_setting(const json::Value* v, int32_t fallback, int32_t lo, int32_t hi) {
  std::optional<int32_t> n = as_i32(v);
  return n ? rules::clamp_i32(*n, lo, hi) : fallback;
}

// Every element a string, or nothing.
std::optional<std::vector<std::string>> strict_strings(const json::Value* v) {
  const json::Array* arr = v ? v->if_array() : nullptr;
  if (!arr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const json::Value& e : *arr) {
    const std::string* s = e.if_string();
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

// The string elements of an array, others skipped; nothing when not an array.
std::optional<std::vector<std::string>> lenient_strings(const json::Value* v) {
  const json::Array* arr = v ? v->if_array() : nullptr;
  if (!arr) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& e : *arr)
    if (const std::string* s = e.if_string()) out.push_back(*s);
  return out;
}

// An object whose every member is an array of strings, as (key, list) pairs in
// document order; nothing otherwise.
std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> string_list_map(
    const json::Value* v) {
  const json::Object* obj = v ? v->if_object() : nullptr;
  if (!obj) return std::nullopt;
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [key, value] : *obj) {
    auto list = strict_strings(&value);
    if (!list) return std::nullopt;
    out.emplace_back(key, std::move(*list));
  }
  return out;
}

// A value the record reader refuses (another type, a member that is not a
// boolean) leaves both switches on.
CloudSettings read_cloud(const json::Value* v) {
  if (!v) return CloudSettings{};
  return cloud_settings_from_value(*v).value_or(CloudSettings{});
}

// Recent folders as read: strings only, case-insensitive duplicates dropped (the
// first spelling wins), at most 50.
std::vector<std::string> read_recent_folders(const json::Value* v) {
  std::vector<std::string> out;
  auto all = lenient_strings(v);
  if (!all) return out;
  std::unordered_set<std::string> seen;
  for (std::string& f : *all) {
    if (out.size() >= rules::kMaxRecentFolders) break;
    if (!seen.insert(rules::lower(f)).second) continue;
    out.push_back(std::move(f));
  }
  return out;
}

std::map<std::string, double> read_scroll_positions(const json::Value* v,
                                                   const std::vector<std::string>& recent) {
  const json::Object* obj = v ? v->if_object() : nullptr;
  if (!obj) return {};
  std::vector<std::pair<std::string, double>> numbers;
  for (const auto& [key, value] : *obj)
    if (auto n = as_number(&value)) numbers.emplace_back(key, *n);
  return settings::sanitize_scroll_positions(numbers, recent, rules::kMaxScrollPositionsRead);
}

std::vector<CsvExportProfile> read_csv_profiles(const json::Value* v, bool& read_ok) {
  read_ok = false;
  const json::Array* arr = v ? v->if_array() : nullptr;
  if (!arr) return app_settings_default_csv_profiles();
  std::vector<CsvExportProfile> out;
  out.reserve(arr->size());
  for (const json::Value& e : *arr) {
    Result<CsvExportProfile> p = json::from_value<CsvExportProfile>(e);
    if (!p) return app_settings_default_csv_profiles();
    out.push_back(std::move(p).value());
  }
  read_ok = true;
  return normalize_csv_export_profiles(std::move(out));
}

std::optional<std::vector<StopList>> read_stop_lists(const json::Value* v) {
  const json::Array* arr = v ? v->if_array() : nullptr;
  if (!arr) return std::nullopt;
  std::vector<StopList> out;
  out.reserve(arr->size());
  for (const json::Value& e : *arr) {
    Result<StopList> l = json::from_value<StopList>(e);
    if (!l) return std::nullopt;
    out.push_back(std::move(l).value());
  }
  return out;
}

// ---- writing helpers ----------------------------------------------------------

Result<AppSettings> load_settings_unlocked(const fs::path& data_root) {
  fs::path file = data_root / kSettingsFileName;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    AppSettings defaults = default_app_settings();
    defaults.language = platform_ui_language();
    return defaults;
  }
  std::string text;
  if (int err = read_whole_file(file, text))
    return fail(coded_error_io(err::settingsRead, err));
  if (!is_valid_utf8(text))
    return fail_coded(err::settingsRead, "stream did not contain valid UTF-8");
  QTRY(read_settings_format_version(text));
  return read_disk_settings(text);
}

// Writes and returns the normalised record that was written.
Result<AppSettings> write_settings_unlocked(const fs::path& data_root, const AppSettings& settings) {
  std::error_code ec;
  fs::create_directories(data_root, ec);
  if (ec) return fail(coded_error_io(err::settingsDirectory, ec));
  fs::path file = data_root / kSettingsFileName;

  AppSettings normalised = normalize_settings_for_write(settings);

  json::Value existing{json::Object{}};
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    std::string bytes;
    if (int err = read_whole_file(file, bytes))
      return fail(coded_error_io(err::settingsRead, err));
    QTRY(read_settings_format_version(bytes));
    Result<json::Value> parsed = json::parse_json_value(bytes);
    if (!parsed) return fail_coded(err::settingsRead, parsed.error());
    existing = std::move(parsed).value();
  }

  json::Value fresh = serialize_disk_settings(normalised);
  json::Object& doc = existing.as_object();
  for (auto& [key, value] : fresh.as_object()) doc.insert(key, std::move(value));

  json::Writer w(json::Writer::Style::Pretty, 16 * 1024);
  w.value(existing);
  if (!w.ok()) return fail_coded(err::settingsWrite, w.error());
  QTRY(write_file_atomic(file, w.str()));
  return normalised;
}

}  // namespace

// ---- reading --------------------------------------------------------------------

std::string platform_ui_language() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = ::getenv(name);
    if (!value || !*value) continue;
    std::string_view tag(value);
    // LANGUAGE is a list in order of preference: the first one counts.
    tag = tag.substr(0, tag.find(':'));
    tag = tag.substr(0, tag.find_first_of("_-."));
    std::string lang(tag);
    for (char& c : lang)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lang == "uk" || lang == "en" || lang == "ru") return lang;
    return "en";
  }
  return "en";
}

AppSettings read_disk_settings(std::string_view text) {
  AppSettings s = default_app_settings();
  Result<json::Value> parsed = json::parse_json_value(text);
  if (!parsed) return s;
  static const json::Object kEmpty;
  const json::Object& doc = parsed->if_object() ? *parsed->if_object() : kEmpty;

  if (auto v = as_string(lookup(doc, "Language", "language"))) s.language = rules::normalize_language(*v);
  if (auto v = as_string(lookup(doc, "Theme", "theme"))) s.theme = rules::normalize_theme(*v);
  if (auto v = as_string(lookup(doc, "SortField", "sortField"))) s.sortField = rules::normalize_sort_field(*v);
  if (auto v = as_string(lookup(doc, "SortDirection", "sortDirection")))
    s.sortDirection = rules::normalize_sort_direction(*v);

  s.thumbnailSize = size_setting(lookup(doc, "ThumbnailSize", "thumbnailSize"), 150,
                                 rules::kThumbnailMin, rules::kThumbnailMax);
  s.gridColumns = size_setting(lookup(doc, "GridColumns", "gridColumns"), 7, rules::kGridColumnsMin,
                               rules::kGridColumnsMax);
  s.sidebarWidth = size_setting(lookup(doc, "SidebarWidth", "sidebarWidth"), 205, rules::kSidebarMin,
                                rules::kSidebarMax);
  s.inspectorWidth = size_setting(lookup(doc, "InspectorWidth", "inspectorWidth"), 350,
                                  rules::kInspectorMin, rules::kInspectorMax);
  s.inspectorPreviewHeight =
      size_setting(lookup(doc, "InspectorPreviewHeight", "inspectorPreviewHeight"), 320,
                   rules::kPreviewHeightMin, rules::kPreviewHeightMax);
  if (auto w = as_i32(lookup(doc, "WindowWidth", "windowWidth")))
    s.windowWidth = rules::clamp_i32(*w, rules::kWindowWidthMin, rules::kWindowMax);
  if (auto h = as_i32(lookup(doc, "WindowHeight", "windowHeight")))
    s.windowHeight = rules::clamp_i32(*h, rules::kWindowHeightMin, rules::kWindowMax);
  if (auto scale = as_number(lookup(doc, "UiScale", "uiScale"))) s.uiScale = rules::clamp_ui_scale(*scale);
  if (auto n = as_i64(lookup(doc, "FtpParallelUploads")))
    s.ftpParallelUploads = rules::clamp_i32(*n, rules::kFtpParallelMin, rules::kFtpParallelMax);

  if (auto v = as_string(lookup(doc, "LastFolder", "lastFolder"))) s.lastFolder = *v;
  if (auto v = as_string(lookup(doc, "LastSubfolder", "lastSubfolder"))) s.lastSubfolder = *v;
  // The account binding and the sidecar mode are not taken from the document.
  s.imstockerAccountId.reset();
  s.sidecarPersistenceMode = SidecarPersistenceMode::Quillet;

  s.filterImages = bool_or(lookup(doc, "FilterImages", "filterImages"), true);
  s.filterVideos = bool_or(lookup(doc, "FilterVideos", "filterVideos"), true);
  s.filterVectors = bool_or(lookup(doc, "FilterVectors", "filterVectors"), true);
  s.automationSkipExistingMetadata =
      bool_or(lookup(doc, "AutomationSkipExistingMetadata", "automationSkipExistingMetadata"), true);
  s.windowMaximized = bool_or(lookup(doc, "WindowMaximized", "windowMaximized"), false);
  s.importIgnoreExtensions = bool_or(lookup(doc, "ImportIgnoreExtensions", "importIgnoreExtensions"), false);
  if (const json::Value* v = lookup(doc, "ImportMergeMode", "importMergeMode"); v && v->is_string())
    s.importMergeMode = json::from_value<CsvMergeMode>(*v).value_or(CsvMergeMode::ReplaceAll);

  if (auto words = strict_strings(lookup(doc, "TrademarkWords", "trademarkWords")))
    s.trademarkWords = rules::sanitize_word_list(std::move(*words));
  if (auto lists = read_stop_lists(lookup(doc, "StopLists", "stopLists")))
    s.stopLists = rules::sanitize_stop_lists(std::move(*lists));

  bool profiles_read = false;
  s.csvExportProfiles = read_csv_profiles(lookup(doc, "CsvExportProfiles", "csvExportProfiles"), profiles_read);
  s.activeCsvExportProfileId.reset();
  if (auto v = as_string(lookup(doc, "ActiveCsvExportProfileId", "activeCsvExportProfileId")))
    s.activeCsvExportProfileId = rules::sanitize_active_profile_id(*v, s.csvExportProfiles);
  if (auto ids = strict_strings(lookup(doc, "CsvExportSelectedProfileIds", "csvExportSelectedProfileIds")))
    s.csvExportSelectedProfileIds = rules::sanitize_selected_profile_ids(*ids, s.csvExportProfiles);

  s.recentFolders = read_recent_folders(lookup(doc, "RecentFolders", "recentFolders"));
  if (auto names = lenient_strings(lookup(doc, "CollectionOrder", "collectionOrder")))
    s.collectionOrder = rules::sanitize_collection_order(std::move(*names));
  if (auto ids = lenient_strings(lookup(doc, "DestinationConnectorOrder", "destinationConnectorOrder")))
    s.destinationConnectorOrder = rules::sanitize_identifier_list(std::move(*ids));
  if (auto ids = lenient_strings(lookup(doc, "HostTransferProfileOrder", "hostTransferProfileOrder")))
    s.hostTransferProfileOrder = rules::sanitize_identifier_list(std::move(*ids));

  if (auto entries = string_list_map(lookup(doc, "KeyboardShortcuts", "keyboardShortcuts")))
    s.keyboardShortcuts = settings::sanitize_keyboard_shortcuts(*entries, rules::kMaxKeyboardShortcuts);
  if (const json::Value* prefs = lookup(doc, "DestinationConnectorPreferences", "destinationConnectorPreferences");
      prefs && prefs->is_object()) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& [key, value] : prefs->as_object())
      if (const std::string* t = value.if_string()) texts.emplace_back(key, *t);
    s.destinationConnectorPreferences =
        settings::sanitize_connector_preferences(texts, rules::kMaxConnectorPreferences);
  }
  s.cloud = read_cloud(lookup(doc, "Cloud", "cloud"));

  s.workspaceScrollPositions =
      read_scroll_positions(lookup(doc, "WorkspaceScrollPositions", "workspaceScrollPositions"), s.recentFolders);
  if (auto entries = string_list_map(lookup(doc, "WorkspaceExpandedFolders", "workspaceExpandedFolders")))
    s.workspaceExpandedFolders = settings::sanitize_expanded_folders(*entries, s.recentFolders);
  return s;
}

Result<AppSettings> load_settings(const fs::path& data_root) { return load_settings_unlocked(data_root); }

// ---- writing --------------------------------------------------------------------

AppSettings normalize_settings_for_write(AppSettings s) {
  s.language = rules::normalize_language(s.language);
  s.theme = rules::normalize_theme(s.theme);
  s.sortField = rules::normalize_sort_field(s.sortField);
  s.sortDirection = rules::normalize_sort_direction(s.sortDirection);
  s.thumbnailSize = rules::clamp_i32(s.thumbnailSize, rules::kThumbnailMin, rules::kThumbnailMax);
  s.gridColumns = rules::clamp_i32(s.gridColumns, rules::kGridColumnsMin, rules::kGridColumnsMax);
  s.sidebarWidth = rules::clamp_i32(s.sidebarWidth, rules::kSidebarMin, rules::kSidebarMax);
  s.inspectorWidth = rules::clamp_i32(s.inspectorWidth, rules::kInspectorMin, rules::kInspectorMax);
  s.inspectorPreviewHeight =
      rules::clamp_i32(s.inspectorPreviewHeight, rules::kPreviewHeightMin, rules::kPreviewHeightMax);
  if (s.windowWidth) s.windowWidth = rules::clamp_i32(*s.windowWidth, rules::kWindowWidthMin, rules::kWindowMax);
  if (s.windowHeight)
    s.windowHeight = rules::clamp_i32(*s.windowHeight, rules::kWindowHeightMin, rules::kWindowMax);
  s.uiScale = rules::clamp_ui_scale(s.uiScale);
  s.ftpParallelUploads = rules::clamp_i32(s.ftpParallelUploads, rules::kFtpParallelMin, rules::kFtpParallelMax);

  s.csvExportProfiles = normalize_csv_export_profiles(std::move(s.csvExportProfiles));
  s.activeCsvExportProfileId = rules::sanitize_active_profile_id(s.activeCsvExportProfileId, s.csvExportProfiles);
  s.csvExportSelectedProfileIds =
      rules::sanitize_selected_profile_ids(s.csvExportSelectedProfileIds, s.csvExportProfiles);

  s.trademarkWords = rules::sanitize_word_list(std::move(s.trademarkWords));
  s.stopLists = rules::sanitize_stop_lists(std::move(s.stopLists));
  s.keyboardShortcuts = settings::sanitize_keyboard_shortcuts(s.keyboardShortcuts, rules::kMaxKeyboardShortcuts);
  s.collectionOrder = rules::sanitize_collection_order(std::move(s.collectionOrder));
  s.destinationConnectorOrder = rules::sanitize_identifier_list(std::move(s.destinationConnectorOrder));
  s.hostTransferProfileOrder = rules::sanitize_identifier_list(std::move(s.hostTransferProfileOrder));
  s.destinationConnectorPreferences =
      settings::sanitize_connector_preferences(s.destinationConnectorPreferences, rules::kMaxConnectorPreferences);
  s.workspaceExpandedFolders = settings::sanitize_expanded_folders(s.workspaceExpandedFolders, s.recentFolders);
  // Every position of a recent folder is written, however many there are.
  s.workspaceScrollPositions = settings::sanitize_scroll_positions(
      s.workspaceScrollPositions, s.recentFolders, std::numeric_limits<size_t>::max());
  return s;
}

json::Value serialize_disk_settings(const AppSettings& s) {
  json::Object o;
  o.reserve(39);
  o.insert("FormatVersion", json::Value(kSettingsFormatVersion));
  o.insert("Language", s.language);
  o.insert("Theme", s.theme);
  o.insert("ThumbnailSize", s.thumbnailSize);
  o.insert("GridColumns", s.gridColumns);
  o.insert("RecentFolders", json::to_value(s.recentFolders));
  o.insert("LastFolder", json::to_value(s.lastFolder));
  o.insert("LastSubfolder", json::to_value(s.lastSubfolder));
  o.insert("ImStockerAccountId", json::to_value(s.imstockerAccountId));
  o.insert("SidecarPersistenceMode", json::to_value(s.sidecarPersistenceMode));
  o.insert("SortField", s.sortField);
  o.insert("SortDirection", s.sortDirection);
  o.insert("FilterImages", s.filterImages);
  o.insert("FilterVideos", s.filterVideos);
  o.insert("FilterVectors", s.filterVectors);
  o.insert("AutomationSkipExistingMetadata", s.automationSkipExistingMetadata);
  o.insert("WorkspaceScrollPositions", json::to_value(s.workspaceScrollPositions));
  o.insert("WorkspaceExpandedFolders", json::to_value(s.workspaceExpandedFolders));
  o.insert("SidebarWidth", s.sidebarWidth);
  o.insert("InspectorWidth", s.inspectorWidth);
  o.insert("InspectorPreviewHeight", s.inspectorPreviewHeight);
  o.insert("WindowWidth", json::to_value(s.windowWidth));
  o.insert("WindowHeight", json::to_value(s.windowHeight));
  o.insert("WindowMaximized", s.windowMaximized);
  o.insert("UiScale", json::Value(s.uiScale));
  o.insert("FtpParallelUploads", s.ftpParallelUploads);
  o.insert("CsvExportProfiles", json::to_value(s.csvExportProfiles));
  o.insert("ActiveCsvExportProfileId", json::to_value(s.activeCsvExportProfileId));
  o.insert("CsvExportSelectedProfileIds", json::to_value(s.csvExportSelectedProfileIds));
  o.insert("ImportMergeMode", json::to_value(s.importMergeMode));
  o.insert("ImportIgnoreExtensions", s.importIgnoreExtensions);
  o.insert("TrademarkWords", json::to_value(s.trademarkWords));
  o.insert("StopLists", json::to_value(s.stopLists));
  o.insert("KeyboardShortcuts", json::to_value(s.keyboardShortcuts));
  o.insert("CollectionOrder", json::to_value(s.collectionOrder));
  o.insert("DestinationConnectorOrder", json::to_value(s.destinationConnectorOrder));
  o.insert("HostTransferProfileOrder", json::to_value(s.hostTransferProfileOrder));
  o.insert("DestinationConnectorPreferences", json::to_value(s.destinationConnectorPreferences));
  o.insert("Cloud", json::to_value(s.cloud));
  return o;
}

SettingsStore::SettingsStore(fs::path data_root) : data_root_(std::move(data_root)) {}

Result<AppSettings> SettingsStore::load() const { return load_settings_unlocked(data_root_); }

Status SettingsStore::write(const AppSettings& settings) {
  AppSettings written;
  {
    auto lock = lock_file();
    written = QTRY(write_settings_unlocked(data_root_, settings));
  }
  notify_saved(written);
  return {};
}

Result<AppSettings> SettingsStore::update(const std::function<Status(AppSettings&)>& change) {
  AppSettings settings, written;
  {
    auto lock = lock_file();
    settings = QTRY(load_settings_unlocked(data_root_));
    QTRY(change(settings));
    written = QTRY(write_settings_unlocked(data_root_, settings));
  }
  notify_saved(written);
  return settings;
}

std::unique_lock<std::mutex> SettingsStore::lock_file() { return std::unique_lock<std::mutex>(file_mutex_); }

void SettingsStore::set_ftp_parallel_uploads_listener(std::function<void(int32_t)> listener) {
  std::lock_guard lock(listener_mutex_);
  ftp_listener_ = std::move(listener);
}

void SettingsStore::notify_saved(const AppSettings& written) {
  std::function<void(int32_t)> listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = ftp_listener_;
  }
  if (listener) listener(written.ftpParallelUploads);
}

}  // namespace quillet
