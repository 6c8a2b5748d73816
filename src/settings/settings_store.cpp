/*
 * Reads settings.json into an AppSettings record and writes it back, driven by the table
 * kDiskSettings, whose rows pair a key with a reader and a writer. Reading runs the rows in order
 * over a default record, so later rows can use what earlier ones stored. Writing normalises the
 * record, serialises the rows and merges them into the document already on disk, so members
 * without a row are carried along. SettingsStore holds file_mutex_ during the file work of write
 * and update and calls the upload listener after releasing it; load does not take that lock.
 */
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
  // Presence decides, not usability: {"Theme": 5, "theme": "dark"} yields the 5, and the theme
  // keeps its default.
  if (const json::Value* v = doc.find(pascal)) return v;
  if (!camel.empty()) return doc.find(camel);
  return nullptr;
}

// Folds a missing member and one of another type into the same null, so the readers need a single
// test.
const std::string* as_string(const json::Value* v) { return v ? v->if_string() : nullptr; }

// An integer written without fraction or exponent that fits 32 bits.
std::optional<int32_t> as_i32(const json::Value* v) {
  if (!v) return std::nullopt;
  // Compared as unsigned before narrowing. 2147483648 is one too large and gives nothing, so a
  // setting read through this keeps its default instead of being clamped.
  if (v->is_u64() && v->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return static_cast<int32_t>(v->as_u64());
  if (v->is_i64() && v->as_i64() >= std::numeric_limits<int32_t>::min())
    return static_cast<int32_t>(v->as_i64());
  return std::nullopt;
}

// Has the wider range, so that an integer such as 5000000000 still reaches a clamp where as_i32
// would give nothing.
std::optional<int64_t> as_i64(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_u64() && v->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->as_u64());
  if (v->is_i64()) return v->as_i64();
  return std::nullopt;
}

// Integers count as numbers too, so a scale written as 1 is accepted like 1.0.
std::optional<double> as_number(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_i64()) return static_cast<double>(v->as_i64());
  if (v->is_f64()) return v->as_f64();
  return std::nullopt;
}

// Every element read as a T (a string, a profile, a stop list), or nothing: not an
// array, or one element that is no T.
template <class T>
std::optional<std::vector<T>> strict_list(const json::Value* v) {
  const json::Array* arr = v ? v->if_array() : nullptr;
  // Nothing and an empty list differ for the callers: nothing leaves the default in place, while
  // [] replaces it with an empty list.
  if (!arr) return std::nullopt;
  std::vector<T> out;
  out.reserve(arr->size());
  for (const json::Value& e : *arr) {
    Result<T> item = json::from_value<T>(e);
    if (!item) return std::nullopt;
    out.push_back(std::move(item).value());
  }
  return out;
}

// The string elements of an array, others skipped; nothing when not an array.
std::optional<std::vector<std::string>> lenient_strings(const json::Value* v) {
  // For example ["a", 3, "b"] gives {"a", "b"}, where strict_list would refuse the whole array.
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
    // One entry that is not a list of strings refuses the whole object, not just its own key. An
    // empty object is accepted and gives an empty result.
    auto list = strict_list<std::string>(&value);
    if (!list) return std::nullopt;
    out.emplace_back(key, std::move(*list));
  }
  return out;
}

// Recent folders as read: strings only, case-insensitive duplicates dropped (the
// first spelling wins), at most 50.
std::vector<std::string> read_recent_folders(const json::Value* v) {
  // A missing or unusable member gives an empty list, and the table row assigns it, so here the
  // record's default is not kept.
  std::vector<std::string> out;
  auto all = lenient_strings(v);
  if (!all) return out;
  std::unordered_set<std::string> seen;
  for (std::string& f : *all) {
    if (out.size() >= rules::kMaxRecentFolders) break;
    // The lower-case form is used for comparison alone; the folder is stored as written.
    // ["/Photos", "/photos", "/Work"] gives ["/Photos", "/Work"]. The limit is tested on kept
    // entries, so duplicates do not count towards it.
    if (!seen.insert(rules::lower(f)).second) continue;
    out.push_back(std::move(f));
  }
  return out;
}

// Takes the recent folders as already read, so its row has to run after theirs. Members that are
// not numbers are skipped one by one, and a value that is not an object gives an empty map.
std::map<std::string, double> read_scroll_positions(const json::Value* v,
                                                   const std::vector<std::string>& recent) {
  const json::Object* obj = v ? v->if_object() : nullptr;
  if (!obj) return {};
  std::vector<std::pair<std::string, double>> numbers;
  for (const auto& [key, value] : *obj)
    if (auto n = as_number(&value)) numbers.emplace_back(key, *n);
  return settings::sanitize_scroll_positions(numbers, recent, rules::kMaxScrollPositionsRead);
}

// ---- the members of settings.json -----------------------------------------------
//
// One row per setting, in the order the writer writes them: the PascalCase key, the
// camelCase spelling the reader also accepts (empty: none), how the tolerant reader
// takes the value (none: never taken from the document) and how the writer writes
// it. The reader starts from default_app_settings() and runs every row, also for a
// missing member: a value it cannot use leaves the record's default in place. Rows
// that depend on others (the workspace maps on the recent folders, the profile ids
// on the profiles) come after them.

using ReadSetting = void (*)(const json::Value* v, AppSettings& s);
using WriteSetting = json::Value (*)(const AppSettings& s);

// `read` may be null, and read_disk_settings tests for that; `write` is called without a test and
// must be set. Both are plain function pointers, so a lambda in a row cannot capture anything.
struct DiskSetting {
  std::string_view key;
  std::string_view camel;
  ReadSetting read;
  WriteSetting write;
};

// The member pointer is a template argument, so each field gets its own function with the
// signature WriteSetting asks for.
template <auto Member>
json::Value write_member(const AppSettings& s) {
  return json::to_value(s.*Member);
}

// Two fallbacks meet here: a text that is not accepted takes the value Normalize chooses, while a
// missing or non-string member leaves what the record already holds.
template <auto Member, std::string (*Normalize)(std::string_view)>
void read_text(const json::Value* v, AppSettings& s) {
  if (const std::string* t = as_string(v)) s.*Member = Normalize(*t);
}

// Stores the text unchecked and unchanged, an empty one included. Null does not clear the field;
// it leaves the default like any other type that is not a string.
template <auto Member>
void read_optional_text(const json::Value* v, AppSettings& s) {
  if (const std::string* t = as_string(v)) s.*Member = *t;
}

// A 32-bit integer, clamped to the range.
template <auto Member, int32_t Lo, int32_t Hi>
void read_size(const json::Value* v, AppSettings& s) {
  // A ThumbnailSize of 500 becomes 240, but 3000000000 does not fit 32 bits and leaves the
  // default.
  if (std::optional<int32_t> n = as_i32(v)) s.*Member = rules::clamp_i32(*n, Lo, Hi);
}

template <auto Member>
void read_bool(const json::Value* v, AppSettings& s) {
  if (v && v->is_bool()) s.*Member = v->as_bool();
}

template <auto Member>
void read_identifier_list(const json::Value* v, AppSettings& s) {
  // Entries of another type are skipped, so an array without one usable identifier empties the
  // list, while a value that is no array leaves the default.
  if (auto ids = lenient_strings(v)) s.*Member = rules::sanitize_identifier_list(std::move(*ids));
}

// The reader and the writer of a row have to name the same field, and a new row must stand below
// the rows whose fields its reader uses. Renaming a key makes the reader miss the value in
// existing files unless the old spelling stays reachable through the second column.
const DiskSetting kDiskSettings[] = {
    {"Language", "language", read_text<&AppSettings::language, rules::normalize_language>,
     write_member<&AppSettings::language>},
    {"Theme", "theme", read_text<&AppSettings::theme, rules::normalize_theme>,
     write_member<&AppSettings::theme>},
    {"ThumbnailSize", "thumbnailSize",
     read_size<&AppSettings::thumbnail_size, rules::kThumbnailMin, rules::kThumbnailMax>,
     write_member<&AppSettings::thumbnail_size>},
    {"GridColumns", "gridColumns",
     read_size<&AppSettings::grid_columns, rules::kGridColumnsMin, rules::kGridColumnsMax>,
     write_member<&AppSettings::grid_columns>},
    {"RecentFolders", "recentFolders",
     [](const json::Value* v, AppSettings& s) { s.recent_folders = read_recent_folders(v); },
     write_member<&AppSettings::recent_folders>},
    {"LastFolder", "lastFolder", read_optional_text<&AppSettings::last_folder>,
     write_member<&AppSettings::last_folder>},
    {"LastSubfolder", "lastSubfolder", read_optional_text<&AppSettings::last_subfolder>,
     write_member<&AppSettings::last_subfolder>},
    // The account binding and the sidecar mode are not taken from the document.
    {"ImStockerAccountId", {}, nullptr, write_member<&AppSettings::imstocker_account_id>},
    {"SidecarPersistenceMode", {}, nullptr, write_member<&AppSettings::sidecar_persistence_mode>},
    {"SortField", "sortField", read_text<&AppSettings::sort_field, rules::normalize_sort_field>,
     write_member<&AppSettings::sort_field>},
    {"SortDirection", "sortDirection",
     read_text<&AppSettings::sort_direction, rules::normalize_sort_direction>,
     write_member<&AppSettings::sort_direction>},
    {"FilterImages", "filterImages", read_bool<&AppSettings::filter_images>,
     write_member<&AppSettings::filter_images>},
    {"FilterVideos", "filterVideos", read_bool<&AppSettings::filter_videos>,
     write_member<&AppSettings::filter_videos>},
    {"FilterVectors", "filterVectors", read_bool<&AppSettings::filter_vectors>,
     write_member<&AppSettings::filter_vectors>},
    {"AutomationSkipExistingMetadata", "automationSkipExistingMetadata",
     read_bool<&AppSettings::automation_skip_existing_metadata>,
     write_member<&AppSettings::automation_skip_existing_metadata>},
    {"WorkspaceScrollPositions", "workspaceScrollPositions",
     [](const json::Value* v, AppSettings& s) {
       // Always assigns, so a missing member empties the map. The expanded folders in the next row
       // keep their default instead.
       s.workspace_scroll_positions = read_scroll_positions(v, s.recent_folders);
     },
     write_member<&AppSettings::workspace_scroll_positions>},
    {"WorkspaceExpandedFolders", "workspaceExpandedFolders",
     [](const json::Value* v, AppSettings& s) {
       if (auto entries = string_list_map(v))
         s.workspace_expanded_folders = settings::sanitize_expanded_folders(*entries, s.recent_folders);
     },
     write_member<&AppSettings::workspace_expanded_folders>},
    {"SidebarWidth", "sidebarWidth",
     read_size<&AppSettings::sidebar_width, rules::kSidebarMin, rules::kSidebarMax>,
     write_member<&AppSettings::sidebar_width>},
    {"InspectorWidth", "inspectorWidth",
     read_size<&AppSettings::inspector_width, rules::kInspectorMin, rules::kInspectorMax>,
     write_member<&AppSettings::inspector_width>},
    {"InspectorPreviewHeight", "inspectorPreviewHeight",
     read_size<&AppSettings::inspector_preview_height, rules::kPreviewHeightMin, rules::kPreviewHeightMax>,
     write_member<&AppSettings::inspector_preview_height>},
    {"WindowWidth", "windowWidth",
     read_size<&AppSettings::window_width, rules::kWindowWidthMin, rules::kWindowMax>,
     write_member<&AppSettings::window_width>},
    {"WindowHeight", "windowHeight",
     read_size<&AppSettings::window_height, rules::kWindowHeightMin, rules::kWindowMax>,
     write_member<&AppSettings::window_height>},
    {"WindowMaximized", "windowMaximized", read_bool<&AppSettings::window_maximized>,
     write_member<&AppSettings::window_maximized>},
    {"UiScale", "uiScale",
     [](const json::Value* v, AppSettings& s) {
       // Accepts integers and fractions: 2 is clamped to 1.25, while a string leaves the default.
       if (std::optional<double> scale = as_number(v)) s.ui_scale = rules::clamp_ui_scale(*scale);
     },
     [](const AppSettings& s) { return json::Value(s.ui_scale); }},
    // Only under its PascalCase key; any integer, clamped.
    {"FtpParallelUploads", {},
     [](const json::Value* v, AppSettings& s) {
       // Read through as_i64 so that large integers are clamped and not ignored: 5000000000 gives
       // 10 and -1 gives 1.
       if (std::optional<int64_t> n = as_i64(v))
         s.ftp_parallel_uploads = rules::clamp_i32(*n, rules::kFtpParallelMin, rules::kFtpParallelMax);
     },
     write_member<&AppSettings::ftp_parallel_uploads>},
    {"CsvExportProfiles", "csvExportProfiles",
     [](const json::Value* v, AppSettings& s) {
       // One profile that cannot be read leaves the whole default list in place. The two id rows
       // below then compare with whichever list stands in the record.
       if (auto profiles = strict_list<CsvExportProfile>(v))
         s.csv_export_profiles = normalize_csv_export_profiles(std::move(*profiles));
     },
     write_member<&AppSettings::csv_export_profiles>},
    // No active profile unless the document names one of the profiles.
    {"ActiveCsvExportProfileId", "activeCsvExportProfileId",
     [](const json::Value* v, AppSettings& s) {
       // Runs for a missing or non-string member as well; without it an id from the default record
       // would remain.
       s.active_csv_export_profile_id.reset();
       if (const std::string* id = as_string(v))
         s.active_csv_export_profile_id = rules::sanitize_active_profile_id(*id, s.csv_export_profiles);
     },
     write_member<&AppSettings::active_csv_export_profile_id>},
    {"CsvExportSelectedProfileIds", "csvExportSelectedProfileIds",
     [](const json::Value* v, AppSettings& s) {
       // Reads strictly, so a single non-string entry leaves the default selection, where the row
       // above clears its id.
       if (auto ids = strict_list<std::string>(v))
         s.csv_export_selected_profile_ids = rules::sanitize_selected_profile_ids(*ids, s.csv_export_profiles);
     },
     write_member<&AppSettings::csv_export_selected_profile_ids>},
    {"ImportMergeMode", "importMergeMode",
     [](const json::Value* v, AppSettings& s) {
       // Another type keeps the value from default_app_settings(), whereas an unknown text takes
       // that of a plain AppSettings record.
       if (!v || !v->is_string()) return;
       // A text that names no mode takes the default mode.
       s.import_merge_mode = json::from_value<CsvMergeMode>(*v).value_or(AppSettings{}.import_merge_mode);
     },
     write_member<&AppSettings::import_merge_mode>},
    {"ImportIgnoreExtensions", "importIgnoreExtensions", read_bool<&AppSettings::import_ignore_extensions>,
     write_member<&AppSettings::import_ignore_extensions>},
    {"TrademarkWords", "trademarkWords",
     [](const json::Value* v, AppSettings& s) {
       // A single entry that is not a string leaves the default words, unlike the collection order
       // below, which skips such entries.
       if (auto words = strict_list<std::string>(v))
         s.trademark_words = rules::sanitize_word_list(std::move(*words));
     },
     write_member<&AppSettings::trademark_words>},
    {"StopLists", "stopLists",
     [](const json::Value* v, AppSettings& s) {
       if (auto lists = strict_list<StopList>(v)) s.stop_lists = rules::sanitize_stop_lists(std::move(*lists));
     },
     write_member<&AppSettings::stop_lists>},
    {"KeyboardShortcuts", "keyboardShortcuts",
     [](const json::Value* v, AppSettings& s) {
       if (auto entries = string_list_map(v))
         s.keyboard_shortcuts = settings::sanitize_keyboard_shortcuts(*entries, rules::kMaxKeyboardShortcuts);
     },
     write_member<&AppSettings::keyboard_shortcuts>},
    {"CollectionOrder", "collectionOrder",
     [](const json::Value* v, AppSettings& s) {
       if (auto names = lenient_strings(v))
         s.collection_order = rules::sanitize_collection_order(std::move(*names));
     },
     write_member<&AppSettings::collection_order>},
    {"DestinationConnectorOrder", "destinationConnectorOrder",
     read_identifier_list<&AppSettings::destination_connector_order>,
     write_member<&AppSettings::destination_connector_order>},
    {"HostTransferProfileOrder", "hostTransferProfileOrder",
     read_identifier_list<&AppSettings::host_transfer_profile_order>,
     write_member<&AppSettings::host_transfer_profile_order>},
    {"DestinationConnectorPreferences", "destinationConnectorPreferences",
     [](const json::Value* v, AppSettings& s) {
       const json::Object* prefs = v ? v->if_object() : nullptr;
       if (!prefs) return;
       std::vector<std::pair<std::string, std::string>> texts;
       // Non-string members are skipped singly, so an object without any strings replaces the
       // default with the result for an empty list.
       for (const auto& [key, value] : *prefs)
         if (const std::string* t = value.if_string()) texts.emplace_back(key, *t);
       s.destination_connector_preferences =
           settings::sanitize_connector_preferences(texts, rules::kMaxConnectorPreferences);
     },
     write_member<&AppSettings::destination_connector_preferences>},
    // A value the record reader refuses (another type, a member that is not a
    // boolean) leaves both switches at their defaults.
    {"Cloud", "cloud",
     [](const json::Value* v, AppSettings& s) {
       // The pointer is null for a missing member and has to be tested before it is dereferenced
       // in the next line.
       if (!v) return;
       if (Result<CloudSettings> cloud = cloud_settings_from_value(*v)) s.cloud = std::move(cloud).value();
     },
     write_member<&AppSettings::cloud>},
};

// ---- writing helpers ----------------------------------------------------------

Result<AppSettings> read_settings_file(const fs::path& data_root, const std::string& platform_language) {
  fs::path file = data_root / kSettingsFileName;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    AppSettings defaults = default_app_settings();
    // The platform language applies when there is no file. Once one exists, a missing or unusable
    // Language takes the default record's value and the environment is not consulted.
    defaults.language = platform_language;
    return defaults;
  }
  std::string text;
  if (int err = read_whole_file(file, text))
    return fail(coded_error_io(err::settingsRead, err));
  // Checked here because read_disk_settings cannot report an error; bad bytes have to surface as a
  // failed read and not as default settings.
  if (!is_valid_utf8(text))
    return fail_coded(err::settingsRead, kInvalidUtf8Stream);
  // For the same reason this comes before the tolerant read: a version it refuses ends the load
  // with an error.
  QTRY(read_settings_format_version(text));
  return read_disk_settings(text);
}

// Writes and returns the normalised record that was written.
Result<AppSettings> write_settings_unlocked(FileIo& io, const fs::path& data_root, const AppSettings& settings) {
  // Comes before the write so that a first save also works when the data folder does not exist
  // yet. The caller must hold file_mutex_, as the name says.
  if (std::error_code ec = io.create_folders(data_root, Durability::replace))
    return fail(coded_error_io(err::settingsDirectory, ec));
  fs::path file = data_root / kSettingsFileName;

  // The same normalised record is serialised and returned, so the caller learns what the file
  // holds: 99 parallel uploads come back as 10.
  AppSettings normalised = normalize_settings_for_write(settings);

  // Starts as an empty object, so a first save goes through the same merge as later ones.
  json::Value existing{json::Object{}};
  struct stat st {};
  // An existing file is read again before it is replaced, to keep the members this table has no
  // row for. If it cannot be read, has a refused version or does not parse, the function returns
  // before writing, and the file stays as it was.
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
  // Inserts under PascalCase keys alone, so an older "theme" stays beside the new "Theme"; lookup
  // prefers the latter, which keeps the old value from coming back.
  for (auto& [key, value] : fresh.as_object()) doc.insert(key, std::move(value));

  json::Writer w(json::Writer::Style::Pretty, 16 * 1024);
  w.value(existing);
  // Tested before the text is passed on, so a document the writer could not finish never reaches
  // the file.
  if (!w.ok()) return fail_coded(err::settingsWrite, w.error());
  QTRY(write_file_atomic(io, file, w.str(), kUmaskFileMode));
  return normalised;
}

}  // namespace

// ---- reading --------------------------------------------------------------------

std::string platform_ui_language(const ProgramEnvironment& environment) {
  // The first variable that is set and not empty decides, even when its language is not supported:
  // with LANGUAGE=de and LANG=uk_UA.UTF-8 the result is the default, not "uk".
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = environment.find(name);
    if (!value || !*value) continue;
    std::string_view tag(value);
    // LANGUAGE is a list in order of preference: the first one counts.
    tag = tag.substr(0, tag.find(':'));
    // Drops territory and encoding: "uk_UA.UTF-8" becomes "uk", and "C.UTF-8" becomes "C", which
    // then falls back to the default. Without a separator the whole tag stays.
    tag = tag.substr(0, tag.find_first_of("_-."));
    return rules::normalize_language(ascii_lower(tag));
  }
  return AppSettings{}.language;
}

// Reports no errors: text that does not parse gives the untouched default record, so callers that
// must tell the difference have to check the text beforehand.
AppSettings read_disk_settings(std::string_view text) {
  AppSettings s = default_app_settings();
  Result<json::Value> parsed = json::parse_json_value(text);
  if (!parsed) return s;
  static const json::Object kEmpty;
  // For a root that is not an object the rows still run, each with a missing member, so those that
  // assign without a usable value, such as the recent folders, clear their fields.
  const json::Object& doc = parsed->if_object() ? *parsed->if_object() : kEmpty;
  for (const DiskSetting& setting : kDiskSettings)
    if (setting.read) setting.read(lookup(doc, setting.key, setting.camel), s);
  return s;
}

// ---- writing --------------------------------------------------------------------

AppSettings normalize_settings_for_write(AppSettings s) {
  // Applies the reading rules again, because a record handed to write comes from a caller and not
  // through the table's readers.
  s.language = rules::normalize_language(s.language);
  s.theme = rules::normalize_theme(s.theme);
  s.sort_field = rules::normalize_sort_field(s.sort_field);
  s.sort_direction = rules::normalize_sort_direction(s.sort_direction);
  s.thumbnail_size = rules::clamp_i32(s.thumbnail_size, rules::kThumbnailMin, rules::kThumbnailMax);
  s.grid_columns = rules::clamp_i32(s.grid_columns, rules::kGridColumnsMin, rules::kGridColumnsMax);
  s.sidebar_width = rules::clamp_i32(s.sidebar_width, rules::kSidebarMin, rules::kSidebarMax);
  s.inspector_width = rules::clamp_i32(s.inspector_width, rules::kInspectorMin, rules::kInspectorMax);
  s.inspector_preview_height =
      rules::clamp_i32(s.inspector_preview_height, rules::kPreviewHeightMin, rules::kPreviewHeightMax);
  // An unset window size stays unset; the clamp applies to a present value.
  if (s.window_width) s.window_width = rules::clamp_i32(*s.window_width, rules::kWindowWidthMin, rules::kWindowMax);
  if (s.window_height)
    s.window_height = rules::clamp_i32(*s.window_height, rules::kWindowHeightMin, rules::kWindowMax);
  s.ui_scale = rules::clamp_ui_scale(s.ui_scale);
  s.ftp_parallel_uploads = rules::clamp_i32(s.ftp_parallel_uploads, rules::kFtpParallelMin, rules::kFtpParallelMax);

  // Has to precede the two id checks below, which must compare with the profiles as they will be
  // written. Otherwise an id could survive whose profile the normalising dropped.
  s.csv_export_profiles = normalize_csv_export_profiles(std::move(s.csv_export_profiles));
  s.active_csv_export_profile_id =
      rules::sanitize_active_profile_id(s.active_csv_export_profile_id, s.csv_export_profiles);
  s.csv_export_selected_profile_ids =
      rules::sanitize_selected_profile_ids(s.csv_export_selected_profile_ids, s.csv_export_profiles);

  s.trademark_words = rules::sanitize_word_list(std::move(s.trademark_words));
  s.stop_lists = rules::sanitize_stop_lists(std::move(s.stop_lists));
  s.keyboard_shortcuts = settings::sanitize_keyboard_shortcuts(s.keyboard_shortcuts, rules::kMaxKeyboardShortcuts);
  s.collection_order = rules::sanitize_collection_order(std::move(s.collection_order));
  s.destination_connector_order = rules::sanitize_identifier_list(std::move(s.destination_connector_order));
  s.host_transfer_profile_order = rules::sanitize_identifier_list(std::move(s.host_transfer_profile_order));
  s.destination_connector_preferences =
      settings::sanitize_connector_preferences(s.destination_connector_preferences, rules::kMaxConnectorPreferences);
  // The recent folders themselves are passed on as given here; they serve as the reference for
  // both workspace maps.
  s.workspace_expanded_folders = settings::sanitize_expanded_folders(s.workspace_expanded_folders, s.recent_folders);
  // Every position of a recent folder is written, however many there are.
  s.workspace_scroll_positions = settings::sanitize_scroll_positions(
      s.workspace_scroll_positions, s.recent_folders, std::numeric_limits<size_t>::max());
  return s;
}

json::Value serialize_disk_settings(const AppSettings& s) {
  json::Object o;
  // One more than the rows, for FormatVersion.
  o.reserve(std::size(kDiskSettings) + 1);
  o.insert("FormatVersion", json::Value(kSettingsFormatVersion));
  // Includes the rows without a reader, so their fields are written although loading never takes
  // them from the file.
  for (const DiskSetting& setting : kDiskSettings) o.insert(std::string(setting.key), setting.write(s));
  return o;
}

// The environment is consulted once, at construction, so a later change of the language variables
// has no effect on this store.
SettingsStore::SettingsStore(fs::path data_root, const ProgramEnvironment& environment, FileIo& io)
    : data_root_(std::move(data_root)), platform_language_(platform_ui_language(environment)), io_(io) {}

Result<AppSettings> SettingsStore::load() const { return read_settings_file(data_root_, platform_language_); }

Status SettingsStore::write(const AppSettings& settings) {
  AppSettings written;
  {
    // The inner block ends the lock before notify_saved runs. When the write fails, QTRY returns
    // from inside it, which releases the lock and skips the notification.
    auto lock = lock_file();
    written = QTRY(write_settings_unlocked(io_, data_root_, settings));
  }
  notify_saved(written);
  return {};
}

// Reading, changing and writing happen under one lock, so two concurrent updates cannot overwrite
// each other's change. `change` runs while file_mutex_ is held and must not call write or update
// on the same store, as std::mutex is not recursive.
Result<AppSettings> SettingsStore::update(const std::function<Status(AppSettings&)>& change) {
  AppSettings settings, written;
  {
    auto lock = lock_file();
    settings = QTRY(read_settings_file(data_root_, platform_language_));
    // A failed change returns here, with the file untouched and the listener not called.
    QTRY(change(settings));
    written = QTRY(write_settings_unlocked(io_, data_root_, settings));
  }
  notify_saved(written);
  // Returns the record as `change` left it; the listener gets the normalised one. If `change` sets
  // 50 uploads, the result says 50 while the file and the listener have 10.
  return settings;
}

// The lock is handed to the caller, who must keep it in a variable; a discarded result would
// unlock at once.
std::unique_lock<std::mutex> SettingsStore::lock_file() { return std::unique_lock<std::mutex>(file_mutex_); }

// Replaces the previous listener, and an empty function switches the notification off. The
// separate mutex means that setting it does not wait for file work.
void SettingsStore::set_ftp_parallel_uploads_listener(std::function<void(int32_t)> listener) {
  std::lock_guard lock(listener_mutex_);
  ftp_listener_ = std::move(listener);
}

// Runs after every successful save, whether or not the number of uploads changed.
void SettingsStore::notify_saved(const AppSettings& written) {
  std::function<void(int32_t)> listener;
  {
    std::lock_guard lock(listener_mutex_);
    // Copied so that the call happens without the lock, which lets the listener set another
    // listener. One replaced in the meantime may still get this call.
    listener = ftp_listener_;
  }
  if (listener) listener(written.ftp_parallel_uploads);
}

}  // namespace quillet
