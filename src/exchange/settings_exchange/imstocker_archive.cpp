/*
 * Turns another program's settings archive into the settings groups used here. Control runs from
 * file bytes to the text of index.json, then to a parsed document, and a separate conversion step
 * walks that document. Reading can fail with a coded error; converting cannot, so an unusable
 * member is dropped, replaced by a default, or leaves its group unset. The conversion's warnings
 * are keyed by the group names that the import results also carry, which is how the two are joined
 * later.
 */
#include "exchange/settings_exchange/imstocker_archive.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "lib/errors.h"
#include "lib/json/helpers.h"
#include "lib/json/parse.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "lib/zip_reader.h"
#include "exchange/settings_exchange/settings_file.h"

namespace quillet::exchange::settings_exchange {

// An entry with a JSON null value is kept, since only a missing "value" member is passed over. Two
// entries titled "a" with values 1 and 2 leave one pair, a -> 2, so the map's size counts distinct
// titles.
std::unordered_map<std::string, json::Value> collect_title_value_map(
    const std::vector<json::Value>& entries) {
  std::unordered_map<std::string, json::Value> out;
  for (const json::Value& e : entries) {
    const json::Value* title = e.find("title");
    const json::Value* value = e.find("value");
    if (!title || !title->is_string() || !value) continue;
    out.insert_or_assign(title->as_string(), *value);
  }
  return out;
}

namespace {

constexpr std::string_view kIndexEntry = "index.json";
constexpr std::string_view kRuleSetTitle = "studio.metadataCheckRuleSetRaw";

// The bytes "index.json" inflates to, at most one byte past the limit.
Result<std::string> read_index_entry(const ZipReader& archive) {
  const std::optional<std::uint64_t> index = archive.locate(kIndexEntry);
  if (!index) return fail_code_only(err::settingsImportMissingEntry);
  auto info = archive.entry(*index);
  if (!info) return fail_code_only(err::settingsImportMissingEntry);
  // The size reported for the entry is compared first, so that an oversized one is refused before
  // anything is inflated.
  if (info->size > kImStockerIndexMaxBytes)
    return fail_coded(err::settingsImportRead,
                      fmt::format("ImStocker index.json is too large ({} bytes; maximum is {} bytes)", info->size,
                                  kImStockerIndexMaxBytes));
  // Asking for one byte more than the limit lets the next check tell a full entry from one that
  // runs over: 33554432 bytes pass, 33554433 fail, whatever size was reported.
  auto bytes = archive.read(*index, kImStockerIndexMaxBytes + 1);
  if (!bytes) return fail_coded(err::settingsImportRead, bytes.error());
  if (bytes->size() > kImStockerIndexMaxBytes)
    return fail_coded(err::settingsImportRead, "ImStocker index.json exceeded the allowed uncompressed size");
  return std::move(*bytes);
}

// A missing member, one of another type and an `object` that is not an object all give none, so it
// can be called on a document of unknown shape.
std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// Anything but a JSON true gives false. It looks the key up without checking the type, so callers
// make sure first that `object` is an object.
bool bool_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_bool() && v->as_bool();
}

// An integer member that fits 32 signed bits; a fraction or a larger number gives
// none rather than a wrapped-around number.
std::optional<std::int32_t> int32_member(const json::Value& object, std::string_view key) {
  return json::json_int_as_i32(object.find(key));
}

// Present: there, not null, and not an empty array or object.
bool present(const json::Value* v) {
  if (!v || v->is_null()) return false;
  if (const auto* a = v->if_array()) return !a->empty();
  if (const auto* o = v->if_object()) return !o->empty();
  return true;
}

// The pointer refers into `object` and is usable only as long as that value lives unchanged.
const json::Array* array_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v ? v->if_array() : nullptr;
}

// Only "name" is required; without it the entry is dropped. Other text members stay empty when
// missing or get a fallback, and a position that is missing or does not fit becomes 0.
std::optional<models::StatusDefinition> convert_status(const json::Value& e) {
  if (!e.is_object()) return std::nullopt;
  auto name = text_member(e, "name");
  if (!name) return std::nullopt;
  models::StatusDefinition d;
  // The title falls back to a copy of the name, so this must come before the name is moved away on
  // the next line.
  d.title = text_member(e, "title").value_or(*name);
  d.name = std::move(*name);
  d.marker_group = text_member(e, "markerGroup");
  d.subject_type = text_member(e, "subjectType");
  d.condition = text_member(e, "condition");
  d.subject_expr = text_member(e, "subjectExpr");
  d.display_text = text_member(e, "displayText");
  d.icon = text_member(e, "icon").value_or("");
  d.color = text_member(e, "color").value_or("");
  d.auto_binding = bool_member(e, "autoBinding");
  d.hidden = bool_member(e, "hidden");
  d.position = int32_member(e, "position").value_or(0);
  return d;
}

// Gives none for an entry without a text "name". The keyword and length limits stay unset when
// they are not whole 32-bit numbers, so 49.5 becomes no limit rather than 49.
std::optional<models::StockDefinition> convert_stock(const json::Value& e, std::vector<std::string>& warnings) {
  if (!e.is_object()) return std::nullopt;
  auto name = text_member(e, "name");
  if (!name) return std::nullopt;
  models::StockDefinition d;
  d.title = text_member(e, "title").value_or(*name);
  // Copied here because the next line empties `name`.
  d.current_subject = *name;
  d.name = std::move(*name);
  d.icon = text_member(e, "icon");
  d.hidden = bool_member(e, "hidden");
  d.max_number_keywords = int32_member(e, "maxNumberKeywords");
  d.max_number_chars_in_title = int32_member(e, "maxNumberCharsInTitle");
  d.max_number_chars_in_desc = int32_member(e, "maxNumberCharsInDesc");
  d.additional_props_values = json::Object{};
  if (const json::Array* props = array_member(e, "additionalProps"); props && !props->empty())
    warnings.push_back("'" + d.title +
                       "': additionalProps schema declaration has no Quillet equivalent and was not applied.");
  return d;
}

}  // namespace

Result<ImStockerDocument> read_imstocker_settings_bytes(std::string_view bytes) {
  // Declared outside the block so that the text outlives the archive reader, which is gone before
  // the JSON is parsed.
  std::string index;
  {
    auto archive = ZipReader::open_memory(bytes);
    if (!archive) return fail_coded(err::settingsImportZip, archive.error());
    index = QTRY(read_index_entry(*archive));
  }
  auto document = json::parse_json_value(index);
  if (!document) return fail_coded(err::settingsImportRead, document.error());
  ImStockerDocument out;
  // Both texts are copied out before the document itself is moved into the result.
  out.version = text_member(*document, "version");
  out.date = text_member(*document, "date");
  out.document = std::move(*document);
  return out;
}

Result<ImStockerDocument> read_imstocker_settings_archive(const std::filesystem::path& path) {
  const std::string bytes = QTRY(read_settings_import_file(path, kImStockerArchiveSubject));
  return read_imstocker_settings_bytes(bytes);
}

ImStockerConversion convert_imstocker_settings(const ImStockerDocument& archive) {
  ImStockerConversion out;
  const json::Value* settings = archive.document.is_object() ? archive.document.find("settings") : nullptr;
  if (!settings || !settings->is_object()) return out;

  // These groups are only reported. A filled "hotkeys" gives the message key
  // "settingsImport.skip.hotkeys", while an empty or null one is not mentioned.
  for (std::string_view group : {"hotkeys", "metadataTemplates", "stocksConnections", "integrationSettings",
                                 "interfaceChanges", "keywordDictionary"})
    if (present(settings->find(group)))
      out.skipped.push_back({std::string(group), "settingsImport.skip." + std::string(group), std::nullopt});

  if (const json::Array* statuses = array_member(*settings, "filesStatuses")) {
    std::vector<models::StatusDefinition> list;
    for (const auto& e : *statuses)
      if (auto d = convert_status(e)) list.push_back(std::move(*d));
    // The group stays unset when no entry could be converted, so the importer treats it as absent
    // instead of as an empty list to merge or replace with.
    if (!list.empty()) out.groups.statuses = std::move(list);
  }

  if (const json::Array* stocks = array_member(*settings, "microstocks")) {
    std::vector<models::StockDefinition> list;
    std::vector<std::string> warnings;
    for (const auto& e : *stocks)
      if (auto d = convert_stock(e, warnings)) list.push_back(std::move(*d));
    if (!list.empty()) out.groups.stocks = std::move(list);
    // The key must equal the group name in the import results, or merge_group_import_entries finds
    // no match for these texts.
    if (!warnings.empty()) out.warnings["stocks"] = std::move(warnings);
  }

  if (const json::Value* formats = settings->find("formats"); formats && formats->is_object())
    if (const json::Array* csv = array_member(*formats, "csv_formats")) out.raw_csv_formats = *csv;

  const json::Value* app = settings->find("applicationSettings");
  const bool app_object = app && app->is_object();
  std::unordered_map<std::string, json::Value> common;
  if (app_object)
    if (const json::Array* entries = array_member(*app, "common")) common = collect_title_value_map(*entries);
  // Counts the distinct titles other than the rule set: five titles including it give 4, and the
  // same five without it give 5.
  const std::uint64_t rest = common.size() - common.count(std::string(kRuleSetTitle));
  if (rest > 0)
    out.skipped.push_back({"applicationSettingsRest", "settingsImport.skip.applicationSettingsRest", rest});

  // Trimming only decides whether the text is blank; the rule text is stored with its own
  // whitespace.
  if (auto rule = common.find(std::string(kRuleSetTitle));
      rule != common.end() && rule->second.is_string() && !trim_unicode_whitespace(rule->second.as_string()).empty()) {
    out.groups.rule_settings = models::RuleSettings{rule->second.as_string()};
    out.warnings["ruleSettings"].push_back("settingsImport.warning.ruleGrammarDiffers");
  }

  if (const json::Array* stop = app_object ? array_member(*app, "stopList") : nullptr) {
    std::vector<std::string> words;
    for (const auto& e : *stop)
      if (e.is_string()) words.push_back(e.as_string());
    // The list gets a fresh id on each conversion, so a merge by id appends it and does not
    // replace a list from an earlier import.
    if (!words.empty())
      out.groups.stop_lists = std::vector<StopList>{
          StopList{new_uuid_v4(), "Imported from ImStocker (" + archive.date.value_or("ImStocker") + ")",
                   std::move(words)}};
  }
  return out;
}

}  // namespace quillet::exchange::settings_exchange
