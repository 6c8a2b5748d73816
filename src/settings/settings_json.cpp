// Hand-written readers and writers, to be replaced by record declarations.
#include "settings/settings_json.h"

#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace quillet {
namespace {
// Turns a shape check into a Status, so that QTRY can leave the calling reader as soon as the
// check does not hold.
Status need(bool ok) { return ok ? Status{} : fail("invalid type"); }
// The field's type picks the rd overload and with it the rule: a plain string, bool or list is
// required, so a missing or null member fails, while an std::optional field accepts both. Making a
// record field optional therefore also relaxes its JSON form. On failure `out` keeps its old value
// here.
Status rd(const json::Value* v, std::string& out) {
  if (!v || !v->is_string()) return fail("invalid type");
  out = v->as_string();
  return {};
}
Status rd(const json::Value* v, bool& out) {
  if (!v || !v->is_bool()) return fail("invalid type");
  out = v->as_bool();
  return {};
}
// Missing and null both clear the field, but another type still fails: {"remindAfter": null} reads
// as absent, {"remindAfter": 5} is an error.
Status rd(const json::Value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) { out.reset(); return {}; }
  if (!v->is_string()) return fail("invalid type");
  out = v->as_string();
  return {};
}
// A number not held as an unsigned 64-bit integer, such as -1, fails the read instead of being
// converted.
Status rd(const json::Value* v, std::optional<uint64_t>& out) {
  if (!v || v->is_null()) { out.reset(); return {}; }
  if (!v->is_u64()) return fail("invalid type");
  out = v->as_u64();
  return {};
}
// A failure part way leaves the elements read so far in `out`, so a caller has to drop the record
// on error, as the QTRY callers here do by returning.
Status rd(const json::Value* v, std::vector<std::string>& out) {
  if (!v || !v->is_array()) return fail("invalid type");
  out.clear();
  for (auto& e : v->as_array()) { if (!e.is_string()) return fail("x"); out.push_back(e.as_string()); }
  return {};
}
// Absent becomes an explicit null, which the optional rd overloads read back as absent; the key
// itself is always written.
json::Value os(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }
json::Value ou(const std::optional<uint64_t>& s) { return s ? json::Value(*s) : json::Value(); }
}  // namespace

// Stops at the first member that does not fit and returns its error, so one bad column costs the
// whole profile.
Result<CsvExportProfile> csv_export_profile_from_value(const json::Value& v) {
  QTRY(need(v.is_object()));
  CsvExportProfile p;
  QTRY(rd(v.find("id"), p.id));
  QTRY(rd(v.find("name"), p.name));
  const json::Value* cols = v.find("columns");
  // The list itself is required, but an empty array passes and gives a profile without columns.
  QTRY(need(cols && cols->is_array()));
  for (auto& c : cols->as_array()) {
    QTRY(need(c.is_object()));
    CsvExportColumn col;
    QTRY(rd(c.find("field"), col.field));
    QTRY(rd(c.find("header"), col.header));
    QTRY(rd(c.find("value"), col.value));
    QTRY(rd(c.find("separator"), col.separator));
    QTRY(rd(c.find("trueValue"), col.trueValue));
    QTRY(rd(c.find("falseValue"), col.falseValue));
    QTRY(rd(c.find("includeExtension"), col.includeExtension));
    QTRY(rd(c.find("mapping"), col.mapping));
    // Missing or null leaves mappingValues unset, while {} sets it to an empty map. The writer
    // keeps the two apart as null and {}, so both survive a round trip.
    if (auto* m = c.find("mappingValues"); m && !m->is_null()) {
      QTRY(need(m->is_object()));
      // Gathered in an std::map, so the pairs come out sorted by key and their order in the
      // document is not kept.
      std::map<std::string, std::string> mv;
      for (auto& [k, x] : m->as_object()) { QTRY(need(x.is_string())); mv[k] = x.as_string(); }
      col.mappingValues = mv;
    }
    QTRY(rd(c.find("categoryCount"), col.categoryCount));
    QTRY(rd(c.find("categoryNumber"), col.categoryNumber));
    QTRY(rd(c.find("countryUseTitle"), col.countryUseTitle));
    QTRY(rd(c.find("transliterateName"), col.transliterateName));
    QTRY(rd(c.find("extensionNames"), col.extensionNames));
    QTRY(rd(c.find("releaseMode"), col.releaseMode));
    QTRY(rd(c.find("spaceToHyphen"), col.spaceToHyphen));
    p.columns.push_back(col);
  }
  QTRY(rd(v.find("keywordSeparator"), p.keywordSeparator));
  QTRY(rd(v.find("delimiter"), p.delimiter));
  QTRY(rd(v.find("includeHeader"), p.includeHeader));
  QTRY(rd(v.find("metadataSet"), p.metadataSet));
  QTRY(rd(v.find("builtIn"), p.builtIn));
  return p;
}

// Mirrors csv_export_profile_from_value: every required member has to be written here under the
// same key, otherwise the reader refuses the profile on the next load.
json::Value csv_export_profile_to_value(const CsvExportProfile& p) {
  json::Object o;
  o.insert("id", p.id);
  o.insert("name", p.name);
  json::Array cols;
  for (auto& c : p.columns) {
    json::Object x;
    x.insert("field", c.field);
    x.insert("header", c.header);
    x.insert("value", os(c.value));
    x.insert("separator", os(c.separator));
    x.insert("trueValue", os(c.trueValue));
    x.insert("falseValue", os(c.falseValue));
    x.insert("includeExtension", c.includeExtension);
    x.insert("mapping", os(c.mapping));
    if (c.mappingValues) {
      json::Object m;
      for (auto& [k, v] : *c.mappingValues) m.insert(k, v);
      x.insert("mappingValues", std::move(m));
    } else {
      x.insert("mappingValues", json::Value());
    }
    x.insert("categoryCount", ou(c.categoryCount));
    x.insert("categoryNumber", ou(c.categoryNumber));
    x.insert("countryUseTitle", c.countryUseTitle);
    x.insert("transliterateName", c.transliterateName);
    x.insert("extensionNames", os(c.extensionNames));
    x.insert("releaseMode", os(c.releaseMode));
    x.insert("spaceToHyphen", c.spaceToHyphen);
    cols.push_back(std::move(x));
  }
  o.insert("columns", std::move(cols));
  o.insert("keywordSeparator", p.keywordSeparator);
  o.insert("delimiter", p.delimiter);
  o.insert("includeHeader", p.includeHeader);
  o.insert("metadataSet", os(p.metadataSet));
  o.insert("builtIn", p.builtIn);
  return o;
}

Result<StopList> stop_list_from_value(const json::Value& v) {
  QTRY(need(v.is_object()));
  StopList l;
  QTRY(rd(v.find("id"), l.id));
  QTRY(rd(v.find("name"), l.name));
  QTRY(rd(v.find("words"), l.words));
  return l;
}

json::Value stop_list_to_value(const StopList& l) {
  json::Object o;
  o.insert("id", l.id);
  o.insert("name", l.name);
  json::Array w;
  for (auto& s : l.words) w.emplace_back(s);
  o.insert("words", std::move(w));
  return o;
}

// Repeated members and trailing text have to be refused by the parser, since this code sees just
// the finished value. It looks up three names and so passes over unknown ones; {} gives a record
// with all three absent, while [] fails the object check.
Result<AppUpdatePreferences> read_app_update_preferences_json(std::string_view text) {
  auto v = QTRY(json::parse_json_value(text));
  QTRY(need(v.is_object()));
  AppUpdatePreferences p;
  QTRY(rd(v.find("skippedVersion"), p.skippedVersion));
  QTRY(rd(v.find("reminderVersion"), p.reminderVersion));
  QTRY(rd(v.find("remindAfter"), p.remindAfter));
  return p;
}

std::string write_app_update_preferences_json(const AppUpdatePreferences& p) {
  json::Object o;
  o.insert("skippedVersion", os(p.skippedVersion));
  o.insert("reminderVersion", os(p.reminderVersion));
  o.insert("remindAfter", os(p.remindAfter));
  return json::write_compact(o);
}

}  // namespace quillet
