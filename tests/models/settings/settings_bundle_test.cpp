/*
 * Covers the settings export document: reading a bundle, writing it in pretty form, the messages
 * for refused input and the header given to a new export. Test inputs are JSON texts, often just
 * the groups part wrapped in a fixed header, and pass through the value tree reader. Written text
 * is compared literally and then read again, so reader and writer must agree. A recurring rule is
 * that a group that is absent differs from one that is present but empty.
 */
#include "models/settings/settings_bundle.h"

#include <gtest/gtest.h>

#include <chrono>


#include "models/settings/record_test_support.h"

namespace quillet {
namespace {

using namespace record_test;

// Wraps the groups text in a valid header, so that a refusal comes from the groups. The argument
// is inserted as it stands and must be a complete JSON value: passing null gives "groups":null.
std::string bundle_with_groups(std::string_view groups) {
  return R"({"format":"quillet-settings","formatVersion":4,"exportedAt":"2026-01-02T03:04:05.678Z",)"
         R"("quilletVersion":"0.19.2","groups":)" +
         std::string(groups) + "}";
}

// On refused input this records a test failure and returns a default bundle, while the helper
// below returns the message, or "<ok>" if the text was accepted.
SettingsExportBundle read(std::string_view text) { return value_read<SettingsExportBundle>(text); }
std::string error(std::string_view text) { return value_error<SettingsExportBundle>(text); }

TEST(SettingsBundle, WritesThePrettyDocument) {
  // The input differs from the output on purpose. The null stocks group and the unknown future key
  // disappear, the empty appPrefs array becomes an object full of defaults, and a prompt given
  // only by its slot gains an empty variant list and a null active id. The second value for
  // shortcut "a" replaces the first, while "b" keeps its empty list.
  SettingsExportBundle b = read(bundle_with_groups(
      R"({"statuses":[],"stocks":null,"ruleSettings":{"readiness":null},)"
      R"("stopLists":[{"id":"s","name":"S","words":["a"]}],"appPrefs":[],)"
      R"("keyboardShortcuts":{"a":["x"],"b":[],"a":["y"]},)"
      R"("prompts":[["metadata.photo"]],"future":{"x":1}})"));
  // Unset groups are left out altogether, but an unset value inside a group, such as readiness, is
  // written as null. Indentation is two spaces a level, and no line break follows the last brace.
  EXPECT_EQ(write_settings_export_bundle(b), R"({
  "format": "quillet-settings",
  "formatVersion": 4,
  "exportedAt": "2026-01-02T03:04:05.678Z",
  "quilletVersion": "0.19.2",
  "groups": {
    "statuses": [],
    "ruleSettings": {
      "readiness": null
    },
    "stopLists": [
      {
        "id": "s",
        "name": "S",
        "words": [
          "a"
        ]
      }
    ],
    "appPrefs": {
      "importMergeMode": "replaceAll",
      "importIgnoreExtensions": false,
      "sidecarPersistenceMode": "quillet"
    },
    "keyboardShortcuts": {
      "a": [
        "y"
      ],
      "b": []
    },
    "prompts": [
      {
        "slot": "metadata.photo",
        "variants": [],
        "activeId": null
      }
    ]
  }
})");
  // Reading the written form gives the same bundle although the first input was shaped
  // differently, so nothing more changes after one pass.
  EXPECT_EQ(read(write_settings_export_bundle(b)), b);

  SettingsExportBundle empty = read(bundle_with_groups("{}"));
  EXPECT_EQ(empty.groups, SettingsExportGroups{});
  std::string text = write_settings_export_bundle(empty);
  // An object without members stays on one line instead of being opened over two.
  EXPECT_TRUE(text.ends_with("\"groups\": {}\n}")) << text;
}

TEST(SettingsBundle, GroupsAndHeaderAsRead) {
  // The reader takes the header as it comes: format version 0, an empty program version and a
  // free-form export time all pass, and the unknown extra key is skipped.
  SettingsExportBundle b = read(
      R"({"format":"x","format":"quillet-settings","formatVersion":0,"exportedAt":"t",)"
      R"("quilletVersion":"","extra":[1],"groups":{"appPrefs":{},"ftpConnections":[{"id":"p","title":"P","protocol":"sftp",)"
      R"("host":"h","port":22,"username":null,"linkedAccount":["a","d","L"]}],)"
      R"("csvExportProfiles":[["p","P",[],","]],"trademarkWords":["a"],"metadataSets":null}})");
  EXPECT_EQ(b.format, "quillet-settings") << "the later of two values";
  EXPECT_EQ(b.format_version, 0u);
  // An empty object still sets the group, with every preference at its default, whereas a missing
  // or null group stays unset.
  EXPECT_EQ(b.groups.app_prefs, SettingsExportAppPrefs{});
  ASSERT_TRUE(b.groups.ftp_connections);
  ASSERT_EQ(b.groups.ftp_connections->size(), 1u);
  const PortableProfile& p = b.groups.ftp_connections->at(0);
  EXPECT_EQ(p.protocol, models::TransferProtocol::Sftp);
  EXPECT_EQ(p.remote_directory, "");
  EXPECT_FALSE(p.username);
  // The account array has three elements for four fields, and the missing last one is read as an
  // empty optional.
  EXPECT_EQ(p.linked_account, (PortableAccount{"a", "d", "L", std::nullopt}));
  EXPECT_EQ(b.groups.csv_export_profiles->at(0).id, "p");
  EXPECT_FALSE(b.groups.metadata_sets);
  // Null reads as an unset group and [] as a set but empty one. The two must stay apart, because
  // the writer omits the first and writes the second.
  EXPECT_EQ(read(bundle_with_groups(R"({"statuses":null})")).groups.statuses, std::nullopt);
  EXPECT_EQ(read(bundle_with_groups(R"({"statuses":[]})")).groups.statuses,
            std::vector<models::StatusDefinition>{});
  // 4294967295 is the largest u32, so it must be accepted; the error cases below refuse the next
  // number up. The empty array is also a valid form of the groups and sets none of them.
  EXPECT_EQ(value_read<SettingsExportBundle>(
                R"({"format":"f","formatVersion":4294967295,"exportedAt":"","quilletVersion":"","groups":[]})")
                .format_version,
            4294967295u);
  SettingsExportAppPrefs prefs =
      value_read<SettingsExportAppPrefs>(R"({"importMergeMode":{"fillEmpty":null},"sidecarPersistenceMode":"dual"})");
  EXPECT_EQ(prefs.import_merge_mode, CsvMergeMode::FillEmpty);
  EXPECT_EQ(prefs.sidecar_persistence_mode, SidecarPersistenceMode::Dual);
}

// The definition groups are lists of the catalog's own records: each element is
// read (object or array form) and written back by its record, every key present.
TEST(SettingsBundle, DefinitionGroupsHoldTheCatalogRecords) {
  // The status is given in array form, with its position, 100, as the last element. The stock and
  // the metadata set are objects, and the rule settings are a one-element array whose string lands
  // in readiness.
  SettingsExportBundle b = read(bundle_with_groups(
      R"({"statuses":[["x","X",null,null,"fa-tag","#777777",false,false,false,null,null,null,false,100]],)"
      R"("stocks":[{"name":"adobe","title":"Adobe Stock","hidden":false,"additionalPropsValues":null,)"
      R"("stockPolicyOverrides":{"content":{"editorial":null},"file":{"minWidth":640}}}],)"
      R"("metadataSets":[{"name":"setA","title":"Set A"}],"ruleSettings":["len(meta.keywords) >= 5"]})"));
  // The checks below dereference these four optionals, so the test must end here if one is unset.
  ASSERT_TRUE(b.groups.statuses && b.groups.stocks && b.groups.metadata_sets && b.groups.rule_settings);
  EXPECT_EQ(b.groups.statuses->at(0).position, 100);
  const models::StockDefinition& stock = b.groups.stocks->at(0);
  EXPECT_TRUE(stock.additional_props_values.is_null());
  EXPECT_TRUE(stock.stock_policy_overrides.content->editorial.is_null());
  // A color missing from the object form reads as unset and is written back as null.
  EXPECT_EQ(b.groups.metadata_sets->at(0).color, std::nullopt);
  EXPECT_EQ(b.groups.rule_settings->readiness, "len(meta.keywords) >= 5");

  std::string text = write_settings_export_bundle(b);
  // Eight spaces match the depth of a key in a list element: root, groups, list and record at two
  // spaces each.
  EXPECT_NE(text.find(R"(        "markerGroup": null,)"), std::string::npos) << text;
  // Overrides are written sparsely. The editorial key was given as null and is kept as null, while
  // override keys that were not given do not appear, so minWidth stands alone under file.
  EXPECT_NE(text.find("        \"stockPolicyOverrides\": {\n          \"content\": {\n"
                      "            \"editorial\": null\n          },\n          \"file\": {\n"
                      "            \"minWidth\": 640\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("        \"title\": \"Set A\",\n        \"color\": null\n"), std::string::npos) << text;
  EXPECT_EQ(read(text), b);
}

TEST(SettingsBundle, ReadErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The version is spliced in as raw text, so that 4.0 and 4294967296 reach the reader exactly as
  // written and are not changed by a C++ number type first.
  auto header_with_version = [](const char* v) {
    return std::string(R"({"format":"f","formatVersion":)") + v +
           R"(,"exportedAt":"","quilletVersion":"","groups":{}})";
  };
  // 4.0 is refused although its value is whole, since u32 takes integers only, and 4294967296 is
  // one past the limit. The metadata set array with two elements fails for want of the color,
  // which the object form may leave out. Errors from deep inside, such as the number 5 given for
  // the AI overrides, surface with the inner message and no path.
  const Case cases[] = {
      {bundle_with_groups(R"({"appPrefs":{"importIgnoreExtensions":null}})"),
       "invalid type: null, expected a boolean"},
      {bundle_with_groups(R"({"appPrefs":{"importIgnoreExtensions":0}})"),
       "invalid type: integer `0`, expected a boolean"},
      {bundle_with_groups(R"({"appPrefs":{"importIgnoreExtensions":"false"}})"),
       R"(invalid type: string "false", expected a boolean)"},
      {bundle_with_groups(R"({"appPrefs":["replaceAll",false,"quillet",1]})"),
       "invalid length 4, expected fewer elements in array"},
      {header_with_version("4.0"), "invalid type: floating point `4.0`, expected u32"},
      {header_with_version("-1"), "invalid value: integer `-1`, expected u32"},
      {header_with_version("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {R"({"format":"f","formatVersion":4,"exportedAt":"","groups":{}})", "missing field `quilletVersion`"},
      {bundle_with_groups(R"({"keyboardShortcuts":{"a":null}})"), "invalid type: null, expected a sequence"},
      {bundle_with_groups(R"({"keyboardShortcuts":[]})"), "invalid type: sequence, expected a map"},
      {bundle_with_groups(R"({"ftpConnections":{}})"), "invalid type: map, expected a sequence"},
      {bundle_with_groups(R"({"statuses":{}})"), "invalid type: map, expected a sequence"},
      {bundle_with_groups(R"({"statuses":[{"name":"x"}]})"), "missing field `title`"},
      {bundle_with_groups(R"({"stocks":[{"name":"a","title":"A","additionalPropsValues":{}}]})"),
       "missing field `hidden`"},
      {bundle_with_groups(R"({"stocks":[["a","A","",[],false,null,null,false,null,null,null,null,{},{"ai":5}]]})"),
       "invalid type: integer `5`, expected struct StockAiPolicyOverrides"},
      {bundle_with_groups(R"({"metadataSets":[["setA","Set A"]]})"),
       "invalid length 2, expected struct MetadataSetDefinition with 3 elements"},
      {bundle_with_groups(R"({"ruleSettings":{"readiness":5}})"), "invalid type: integer `5`, expected a string"},
      {bundle_with_groups(R"({"stopLists":[{"id":"s"}]})"), "missing field `name`"},
      {bundle_with_groups(R"({"prompts":[{"slot":"s","variants":[["i","n","t"]]}]})"),
       "invalid length 3, expected struct PromptVariant with 4 elements"},
      {bundle_with_groups("null"), "invalid type: null, expected struct SettingsExportGroups"},
      {R"(["quillet-settings",4,"t","v"])", "invalid length 4, expected struct SettingsExportBundle with 5 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.text), c.message) << c.text;
}

TEST(SettingsBundle, ExportHeader) {
  SettingsExportGroups groups;
  // The group is set but holds no words, so the writer must show it as an empty list; a default
  // group would be omitted.
  groups.trademark_words = std::vector<std::string>{};
  // The export time is passed in, which keeps the result fixed. The 120999 microseconds are
  // 120.999 milliseconds and must come out as .120, where rounding would give .121.
  SettingsExportBundle b =
      make_settings_export_bundle(groups, std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} +
                                              std::chrono::hours(5) + std::chrono::seconds(7) +
                                              std::chrono::microseconds(120999));
  EXPECT_EQ(b.format, "quillet-settings");
  EXPECT_EQ(b.format_version, 4u);
  // Comparing with the macro means that a new program version needs no change here, while the
  // format version above is pinned as a literal.
  EXPECT_EQ(b.quillet_version, QUILLET_VERSION);
  EXPECT_EQ(b.exported_at, "2026-03-04T05:00:07.120Z");  // milliseconds, cut, not rounded
  EXPECT_NE(write_settings_export_bundle(b).find("\"trademarkWords\": []"), std::string::npos);
}

}  // namespace
}  // namespace quillet
