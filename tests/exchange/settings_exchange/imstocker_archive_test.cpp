/*
 * Takes ImStocker settings through two stages: reading index.json out of a ZIP archive with size
 * limits, and converting its document into export groups, skipped entries, warnings and raw CSV
 * formats. The archive cases build real ZIP files through a Python script, so they need python3 on
 * the path. The conversion cases bypass the ZIP and pass JSON wrapped by a small local helper. The
 * last case checks on its own how a list of title and value pairs becomes a map.
 */
#include "exchange/settings_exchange/imstocker_archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/codec.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/text.h"
#include "lib/json/write.h"
#include "platform/test_support.h"
#include "support/result_text.h"

namespace quillet::exchange::settings_exchange {
namespace {

using test::error_of;

// Writes a ZIP archive with Python's zipfile; with `understate` the single entry's
// headers claim that many uncompressed bytes instead of the true count.
void make_zip(const test::TempDir& dir, const std::filesystem::path& zip,
              const std::vector<std::pair<std::string, std::string>>& entries, long understate = -1) {
  // Each content goes to a numbered file and its path is passed to the script after the entry
  // name. The shell arguments are single-quoted, so neither an entry name nor the folder may
  // contain a single quote.
  std::string args;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto file = dir / ("entry" + std::to_string(i));
    test::write_text(file, entries[i].second);
    args += " '" + entries[i].first + "' '" + file.string() + "'";
  }
  // In a ZIP the uncompressed size sits at byte 22 of a local header and at byte 24 of a central
  // directory record. Both are patched so that the two headers agree. The fixed 22 works because
  // the first local header starts the file, hence the single entry.
  const std::string script =
      "import sys, zipfile, struct\n"
      "out, cut, rest = sys.argv[1], int(sys.argv[2]), sys.argv[3:]\n"
      "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for name, path in zip(rest[0::2], rest[1::2]):\n"
      "        z.write(path, arcname=name)\n"
      "if cut >= 0:\n"
      "    b = bytearray(open(out, 'rb').read())\n"
      "    struct.pack_into('<I', b, 22, cut)\n"
      "    c = b.find(b'PK\\x01\\x02')\n"
      "    struct.pack_into('<I', b, c + 24, cut)\n"
      "    open(out, 'wb').write(b)\n";
  test::write_text(dir / "make_zip.py", script);
  const std::string command = "python3 '" + (dir / "make_zip.py").string() + "' '" + zip.string() + "' " +
                              std::to_string(understate) + args;
  // A fatal failure here leaves only this helper; the calling test goes on to its own checks.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Builds the converter's input without an archive. Text that is not JSON is reported as a failure
// and gives an empty document, since a function that returns a value cannot use the ASSERT macros.
ImStockerDocument document(const std::string& text) {
  auto value = json::parse_json_value(text);
  EXPECT_TRUE(value) << text;
  ImStockerDocument d;
  if (!value) return d;
  // The date is copied out before the value is moved, because find() points into that value. A
  // date that is not a string leaves the field unset.
  if (const json::Value* date = value->find("date"); date && date->is_string()) d.date = date->as_string();
  d.document = std::move(*value);
  return d;
}

TEST(ImStockerArchive, ReadsIndexJsonAndRefusesWhatItMustNotInflate) {
  test::TempDir dir;
  const auto good = dir / "good.zip";
  // index.json is the second entry, so it has to be found by name. Its numeric date must be
  // dropped without failing the read.
  make_zip(dir, good, {{"other.txt", "x"}, {"index.json", R"({"version":"3.1","date":7,"settings":{}})"}});
  auto read = read_imstocker_settings_archive(good);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, "3.1");
  EXPECT_EQ(read->date, std::nullopt) << "not a text";

  const auto missing = dir / "missing.zip";
  // The entry name has to match exactly: neither another letter case nor a copy inside a folder
  // counts.
  make_zip(dir, missing, {{"INDEX.JSON", "{}"}, {"dir/index.json", "{}"}});
  EXPECT_EQ(error_of(read_imstocker_settings_archive(missing)), "quillet:settingsImportMissingEntry");

  // One byte over the limit, 33554432 + 1 = 33554433. Equal spaces compress well, so the archive
  // itself stays small.
  const std::string huge(kImStockerIndexMaxBytes + 1, ' ');
  const auto declared = dir / "declared.zip";
  make_zip(dir, declared, {{"index.json", huge}});
  EXPECT_EQ(error_of(read_imstocker_settings_archive(declared)),
            "quillet:settingsImportRead|ImStocker index.json is too large (33554433 bytes; maximum is 33554432 bytes)");
  // With headers claiming 100 bytes, the check of the declared size passes, and only counting the
  // bytes as they are inflated can stop the read. The different message shows which of the two
  // guards fired.
  const auto understated = dir / "understated.zip";
  make_zip(dir, understated, {{"index.json", huge}}, 100);
  EXPECT_EQ(error_of(read_imstocker_settings_archive(understated)),
            "quillet:settingsImportRead|ImStocker index.json exceeded the allowed uncompressed size");

  // The bytes start like a ZIP local header but no central directory follows, so the error is
  // about the ZIP. A sound ZIP holding bad JSON gets the read error instead.
  const auto broken = dir / "broken.zip";
  test::write_text(broken, std::string("PK\x03\x04", 4) + "not really an archive");
  EXPECT_EQ(coded_error_code(error_of(read_imstocker_settings_archive(broken))), "settingsImportZip");
  const auto not_json = dir / "not_json.zip";
  make_zip(dir, not_json, {{"index.json", "{"}});
  EXPECT_EQ(coded_error_code(error_of(read_imstocker_settings_archive(not_json))), "settingsImportRead");
}

TEST(ImStockerArchive, ConvertsWhatHasAnEquivalent) {
  // 4294967346 is 2^32 + 50, so cutting it to 32 bits would give a believable 50. It appears once
  // as a position and once as a keyword limit.
  const auto conversion = convert_imstocker_settings(document(R"({"date":"2024-05-01","settings":{
    "hotkeys":"", "metadataTemplates":[], "stocksConnections":null, "keywordDictionary":{"a":1},
    "filesStatuses":[{"title":"no name"},
                     {"name":"ready","markerGroup":"g","condition":"x > 1","icon":5,"autoBinding":true,
                      "position":4294967346},
                     {"name":"late","position":-7}],
    "microstocks":[{"title":"nameless"},
                   {"name":"Alamy","maxNumberKeywords":50.0,"maxNumberCharsInTitle":50,"icon":"",
                    "additionalProps":[{"k":1}]},
                   {"name":"Big","maxNumberKeywords":4294967346,"hidden":true}],
    "formats":{"csv_formats":[{"name":"csv1"},2]},
    "applicationSettings":{"common":[{"title":"a","value":1},{"title":"a","value":2},{"title":"b","value":null},
                                     {"title":"studio.metadataCheckRuleSetRaw","value":"  "},{"value":3}],
                           "stopList":[1,"a",null,"b"]}}})"));
  // The empty hotkeys text is still reported, while the empty template list and the null
  // connections are not. The count of 2 fits the distinct titles a and b: the repeated a is one
  // key, the rule title is handled on its own, and the last entry has no title.
  EXPECT_EQ(json::to_json(conversion.skipped),
            R"([{"group":"hotkeys","reason":"settingsImport.skip.hotkeys"},)"
            R"({"group":"keywordDictionary","reason":"settingsImport.skip.keywordDictionary"},)"
            R"({"group":"applicationSettingsRest","reason":"settingsImport.skip.applicationSettingsRest","count":2}])");

  const auto& statuses = *conversion.groups.statuses;
  // Of three entries the one without a name is dropped; a missing title is filled from the name.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].name, "ready");
  EXPECT_EQ(statuses[0].title, "ready");
  EXPECT_EQ(statuses[0].marker_group, "g");
  EXPECT_EQ(statuses[0].condition, "x > 1");
  EXPECT_EQ(statuses[0].icon, "") << "not a text";
  EXPECT_TRUE(statuses[0].auto_binding);
  EXPECT_EQ(statuses[0].position, 0) << "beyond 32 bits: no position rather than its low bits";
  EXPECT_EQ(statuses[1].position, -7);

  const auto& stocks = *conversion.groups.stocks;
  ASSERT_EQ(stocks.size(), 2u);
  EXPECT_EQ(stocks[0].title, "Alamy");
  EXPECT_EQ(stocks[0].current_subject, "Alamy");
  EXPECT_EQ(stocks[0].icon, "");
  EXPECT_EQ(stocks[0].max_number_keywords, std::nullopt) << "a fraction";
  EXPECT_EQ(stocks[0].max_number_chars_in_title, 50);
  EXPECT_FALSE(stocks[0].built_in);
  EXPECT_EQ(stocks[1].max_number_keywords, std::nullopt) << "4294967346 must not become 50";
  EXPECT_TRUE(stocks[1].hidden);
  EXPECT_EQ(conversion.warnings.at("stocks"),
            std::vector<std::string>{
                "'Alamy': additionalProps schema declaration has no Quillet equivalent and was not applied."});

  // The CSV formats are handed on as they came, even the element that is not an object;
  // csv_export_profiles stays unset.
  EXPECT_EQ(json::to_json(conversion.raw_csv_formats), R"([{"name":"csv1"},2])");
  // The rule text holds only spaces, so there is neither a group nor the warning that goes with
  // one.
  EXPECT_FALSE(conversion.groups.rule_settings) << "a blank rule";
  EXPECT_FALSE(conversion.warnings.contains("ruleSettings"));
  ASSERT_TRUE(conversion.groups.stop_lists);
  const StopList& stop = conversion.groups.stop_lists->at(0);
  // The list gets a new id, so only its form can be checked, not its value.
  EXPECT_TRUE(is_uuid_text(stop.id) && stop.id.size() == 36);
  EXPECT_EQ(stop.name, "Imported from ImStocker (2024-05-01)");
  // The number and the null in stopList are left out and the order of the texts is kept.
  EXPECT_EQ(stop.words, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(conversion.groups.metadata_sets || conversion.groups.csv_export_profiles || conversion.groups.app_prefs);
}

TEST(ImStockerArchive, RuleSetAndEmptyDocuments) {
  auto rule = convert_imstocker_settings(document(
      R"({"settings":{"applicationSettings":{"common":[{"title":"studio.metadataCheckRuleSetRaw","value":" r "}],)"
      R"("stopList":["w"]}}})"));
  EXPECT_EQ(rule.groups.rule_settings->readiness, " r ") << "taken over unchanged";
  EXPECT_EQ(rule.warnings.at("ruleSettings"), std::vector<std::string>{"settingsImport.warning.ruleGrammarDiffers"});
  // The rule is the only title in common, so nothing remains to report as applicationSettingsRest.
  EXPECT_TRUE(rule.skipped.empty());
  // Without a date the parentheses hold the program's name instead.
  EXPECT_EQ(rule.groups.stop_lists->at(0).name, "Imported from ImStocker (ImStocker)");

  // No settings, settings that are not an object, and a root that is not an object each convert to
  // nothing, without an error.
  for (const char* text : {R"({"version":"1"})", R"({"settings":[1]})", "[]"}) {
    auto none = convert_imstocker_settings(document(text));
    EXPECT_EQ(none.groups, SettingsExportGroups{}) << text;
    EXPECT_TRUE(none.skipped.empty() && none.warnings.empty() && none.raw_csv_formats.empty()) << text;
  }
}

TEST(ImStockerArchive, TitleValueMapKeepsTheLastValueOfEachTextTitle) {
  auto list = json::parse_json_value(
      R"([{"title":"X","value":1},{"title":"X","value":2},{"title":3,"value":4},{"title":"Y"},)"
      R"("loose",{"title":"Z","value":null}])");
  auto map = collect_title_value_map(list->as_array());
  // X and Z remain: the title 3 is not a text, Y has no value and "loose" is not an object.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(json::write_compact(map["X"]), "2");
  EXPECT_TRUE(map["Z"].is_null());  // a null value is still a value
  EXPECT_FALSE(map.contains("Y"));
}

}  // namespace
}  // namespace quillet::exchange::settings_exchange
