/*
 * Pins down how an AppSettings record is read from a JSON value and written back as compact JSON.
 * Most cases start from one text holding just the required keys, extend it with extra members,
 * parse it and pass the value to the reader; the writer's output is then searched as text or
 * parsed again. Together they separate an absent key, which may take a default, from a null or
 * wrongly typed one, which may be an error. The record also has an array form that depends on the
 * order of the keys, so that order is part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/json/codec.h"
#include "models/settings/app_settings.h"
#include "models/settings/record_test_support.h"

namespace quillet {
namespace {

using namespace record_test;

// The fourteen required keys and nothing else.
constexpr const char* kRequiredOnly =
    R"({"language":"uk","thumbnailSize":-5,"gridColumns":7,"recentFolders":["/a"],)"
    R"("sortField":"name","sortDirection":"asc","filterImages":true,"filterVideos":false,)"
    R"("filterVectors":true,"workspaceScrollPositions":{"/a":12.5},"sidebarWidth":205,)"
    R"("inspectorWidth":350,"inspectorPreviewHeight":320,"ftpParallelUploads":99})";

// Drops the closing brace of the base text, adds a comma and the given members, and closes the
// object again. The argument must therefore hold at least one member, with no comma at either end,
// and should not repeat a required key.
std::string with(std::string_view extra) {
  std::string s = kRequiredOnly;
  s.pop_back();
  return s + "," + std::string(extra) + "}";
}

Result<AppSettings> read(std::string_view text) {
  auto v = json::parse_json_value(text);
  // This is an EXPECT because the ASSERT macros return without a value and cannot be used in a
  // function that returns a result. The next line dereferences the value, so callers must pass
  // well-formed JSON.
  EXPECT_TRUE(v.ok()) << text;
  return app_settings_from_value(*v);
}

TEST(AppSettingsJson, RequiredKeysOnlyTakeTheMissingKeyDefaults) {
  auto r = read(kRequiredOnly);
  ASSERT_TRUE(r.ok()) << r.error();
  const AppSettings& s = *r;
  // The base text carries -5 and 99 on purpose: the reader takes numbers as they come, as long as
  // they fit the type.
  EXPECT_EQ(s.thumbnail_size, -5) << "no clamping in this form";
  EXPECT_EQ(s.ftp_parallel_uploads, 99);
  EXPECT_EQ(s.theme, "system");
  EXPECT_EQ(s.sidecar_persistence_mode, SidecarPersistenceMode::Quillet);
  EXPECT_TRUE(s.automation_skip_existing_metadata);
  EXPECT_FALSE(s.window_maximized);
  EXPECT_EQ(s.ui_scale, 1.0);
  EXPECT_EQ(s.import_merge_mode, CsvMergeMode::ReplaceAll);
  EXPECT_FALSE(s.import_ignore_extensions);
  EXPECT_FALSE(s.active_csv_export_profile_id) << "absent key: none, unlike the default record";
  EXPECT_EQ(s.cloud, CloudSettings{});
  // An absent list of profiles or trademark words is filled with the built-in one, not left empty.
  EXPECT_EQ(s.csv_export_profiles, app_settings_default_csv_profiles());
  EXPECT_EQ(s.trademark_words.size(), 203u);

  std::string out = serialize_app_settings_ipc(s);
  const std::vector<std::string> keys = {
      "language", "theme", "thumbnailSize", "gridColumns", "recentFolders", "lastFolder",
      "lastSubfolder", "imstockerAccountId", "sidecarPersistenceMode", "sortField",
      "sortDirection", "filterImages", "filterVideos", "filterVectors",
      "automationSkipExistingMetadata", "workspaceScrollPositions", "workspaceExpandedFolders",
      "sidebarWidth", "inspectorWidth", "inspectorPreviewHeight", "windowWidth", "windowHeight",
      "windowMaximized", "uiScale", "ftpParallelUploads", "csvExportProfiles",
      "activeCsvExportProfileId", "csvExportSelectedProfileIds", "importMergeMode",
      "importIgnoreExtensions", "trademarkWords", "stopLists", "keyboardShortcuts",
      "collectionOrder", "destinationConnectorPreferences", "destinationConnectorOrder",
      "hostTransferProfileOrder", "cloud"};
  // The array form assigns values by position, so moving a key in this list changes the meaning of
  // arrays as well as the look of the text.
  EXPECT_EQ(keys_of(out), keys);
  auto v = *json::parse_json_value(out);
  // Unset optionals are written as null, so the output has all 38 keys whatever the record holds.
  for (const char* k : {"lastFolder", "lastSubfolder", "imstockerAccountId", "windowWidth",
                        "windowHeight", "activeCsvExportProfileId"})
    EXPECT_TRUE(v.find(k)->is_null()) << k;
  EXPECT_NE(out.find(R"("sidecarPersistenceMode":"quillet")"), std::string::npos);
  // The decimal part is kept for a whole number: the scale is written as 1.0, not 1.
  EXPECT_NE(out.find(R"("uiScale":1.0,)"), std::string::npos);
  // The second closing brace in the pattern ends the whole record, which shows that cloud is
  // written last.
  EXPECT_NE(out.find(R"("cloud":{"autoCheckAppUpdates":true,"autoUpdateConnectors":true}})"),
            std::string::npos);
  EXPECT_EQ(out.find('\n'), std::string::npos) << "compact";
  EXPECT_EQ(*read(out), s) << "written record reads back the same";
}

TEST(AppSettingsJson, GivenListsAreKeptAsSent) {
  // An empty list that is present stays empty; the built-in lists come in just for absent keys. An
  // empty cloud object is accepted as well.
  auto s = read(with(R"("csvExportProfiles":[],"trademarkWords":["x"],"stopLists":[],"cloud":{})"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(s->csv_export_profiles.empty());
  EXPECT_EQ(s->trademark_words, std::vector<std::string>{"x"});
}

TEST(AppSettingsJson, ReadErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  std::string no_ftp = kRequiredOnly;
  // 24 is the length of the removed piece, from its leading comma to the 99. It has to change
  // together with the key or its number in the base text.
  no_ftp.replace(no_ftp.find(R"(,"ftpParallelUploads":99)"), 24, "");
  // The messages show the order of the checks. With several keys missing, the first in table order
  // is named, so {} reports language. A bad value is reported before missing keys: 150.0 fails on
  // its type although most required keys are absent. Key names respect case, so "Language" does
  // not count. 2147483648 is one more than the largest i32. A null theme is refused even though an
  // absent one would get its default.
  const Case cases[] = {
      {"{}", "missing field `language`"},
      {no_ftp, "missing field `ftpParallelUploads`"},
      {R"({"Language":"en","Theme":"dark"})", "missing field `language`"},
      {R"({"language":"en","thumbnailSize":150.0})", "invalid type: floating point `150.0`, expected i32"},
      {R"({"language":"en","thumbnailSize":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {with(R"("theme":null)"), "invalid type: null, expected a string"},
      {with(R"("cloud":null)"), "invalid type: null, expected struct CloudSettings"},
      {with(R"("sidecarPersistenceMode":{"dual":null,"quillet":null})"),
       "invalid value: map, expected map with a single key"},
      {with(R"("sidecarPersistenceMode":5)"), "invalid type: integer `5`, expected string or map"},
      {with(R"("sidecarPersistenceMode":"Dual")"),
       "unknown variant `Dual`, expected one of `dual`, `quillet`, `imstocker`"},
      {with(R"("importMergeMode":"merge")"),
       "unknown variant `merge`, expected one of `replaceAll`, `fillEmpty`, `appendStart`, `appendEnd`"},
      {with(R"("stopLists":[{"id":"a","name":"b"}])"), "missing field `words`"},
      {with(R"("workspaceExpandedFolders":{"a":"b"})"), R"(invalid type: string "b", expected a sequence)"},
      {R"("en")", R"(invalid type: string "en", expected struct AppSettings)"},
  };
  for (const Case& c : cases) {
    auto r = read(c.text);
    // The loop must stop if a text is accepted, since there would be no error to compare.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// Accepted variants: an integer for the scale, null for an optional, and the mode as a map whose
// single key is the variant name with a null value. A cloud object with one switch leaves the
// other at its default of true.
TEST(AppSettingsJson, ValuesReadAsSent) {
  auto s = read(with(R"("uiScale":1,"windowWidth":null,"windowHeight":900,)"
                     R"("sidecarPersistenceMode":{"dual":null},"cloud":{"autoCheckAppUpdates":false},)"
                     R"("keyboardShortcuts":{"save":["Ctrl+S","Cmd+S"]},"lastFolder":null)"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->ui_scale, 1.0);
  EXPECT_FALSE(s->window_width);
  EXPECT_EQ(s->window_height, 900);
  EXPECT_EQ(s->sidecar_persistence_mode, SidecarPersistenceMode::Dual);
  EXPECT_FALSE(s->cloud.auto_check_app_updates);
  EXPECT_TRUE(s->cloud.auto_update_connectors);
  EXPECT_EQ(s->keyboard_shortcuts.at("save").size(), 2u);

  AppSettings odd = *s;
  // JSON has no form for NaN or infinity. The writer puts null in their place and keeps the key,
  // both for a plain field and inside the scroll map.
  odd.ui_scale = std::numeric_limits<double>::quiet_NaN();
  odd.workspace_scroll_positions["/b"] = std::numeric_limits<double>::infinity();
  std::string out = serialize_app_settings_ipc(odd);
  EXPECT_NE(out.find(R"("uiScale":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("/b":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("windowWidth":null,"windowHeight":900)"), std::string::npos);
}

TEST(AppSettingsJson, ArrayForm) {
  AppSettings d = default_app_settings();
  d.last_folder = "/x";
  d.window_width = 800;
  d.workspace_scroll_positions = {{"/x", 3.0}};
  // The array of the 38 values in table order reads like the object.
  auto obj = *json::parse_json_value(serialize_app_settings_ipc(d));
  json::Array values;
  // The values are collected in the order in which the object was written, which is what lets them
  // stand for positions.
  for (const auto& [k, v] : obj.as_object()) values.push_back(v);
  ASSERT_EQ(values.size(), 38u);
  auto from_array = app_settings_from_value(json::Value(values));
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(*from_array, d);

  // Six values end after lastFolder: lastSubfolder takes its default, the required
  // imstockerAccountId at position 7 fails.
  json::Array six(values.begin(), values.begin() + 6);
  auto short_array = app_settings_from_value(json::Value(six));
  ASSERT_FALSE(short_array.ok());
  EXPECT_EQ(short_array.error(), "invalid length 7, expected struct AppSettings with 38 elements");
  // One value beyond the 38 is an error too, not ignored.
  values.push_back(json::Value(true));
  EXPECT_EQ(app_settings_from_value(json::Value(values)).error(),
            "invalid length 39, expected fewer elements in array");
}

TEST(AppSettingsJson, CloudAndModeValueForms) {
  EXPECT_EQ(*cloud_settings_from_value(json::Value(json::Object{})), CloudSettings{});
  // A one-element array sets the first switch, and the second keeps its default of true.
  EXPECT_EQ(*cloud_settings_from_value(json::Value(json::Array{json::Value(false)})),
            (CloudSettings{false, true}));
  EXPECT_EQ(json::to_json(cloud_settings_to_value(CloudSettings{false, true})),
            R"({"autoCheckAppUpdates":false,"autoUpdateConnectors":true})");
  EXPECT_EQ(json::to_json(sidecar_persistence_mode_to_value(SidecarPersistenceMode::Imstocker)),
            R"("imstocker")");
  // The value reader takes the same lower-case name that the writer above produces.
  EXPECT_EQ(*sidecar_persistence_mode_from_value(json::Value("dual")), SidecarPersistenceMode::Dual);
}

}  // namespace
}  // namespace quillet
