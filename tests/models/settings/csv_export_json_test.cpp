/*
 * Checks how CSV export profiles, columns, merge modes and stop lists are read from JSON and
 * written back. Accepted records are largely read twice, once through a value tree and once
 * straight from text, and must then survive compact and pretty writing. Refused inputs are
 * compared with the reader's full message, so the wording of errors is part of what is pinned. The
 * last test sends the built-in profiles through both writers.
 */
#include <gtest/gtest.h>

#include "lib/json/codec.h"
#include "models/settings/csv_export.h"
#include "models/settings/record_test_support.h"

namespace quillet {
namespace {

using namespace record_test;

TEST(CsvExportJson, ProfileDefaultsAndFullWriting) {
  // Only these four keys are given; the other four take the defaults checked below. Writing is
  // fuller than reading: all eight keys come out, and the unset metadata set is written as null.
  const char* minimal = R"({"id": "p", "name": "P", "columns": [], "keywordSeparator": ";"})";
  CsvExportProfile p = read_both_and_round_trip<CsvExportProfile>(minimal);
  EXPECT_EQ(p.delimiter, ",");
  EXPECT_TRUE(p.include_header);
  EXPECT_FALSE(p.metadata_set);
  EXPECT_FALSE(p.built_in);
  EXPECT_EQ(json::to_json(p),
            R"({"id":"p","name":"P","columns":[],"keywordSeparator":";","delimiter":",",)"
            R"("includeHeader":true,"metadataSet":null,"builtIn":false})");
  // In array form the elements match the fields by position, and the defaulted ones at the end may
  // be left off, so four of eight elements give the same record.
  EXPECT_EQ(read_both_and_round_trip<CsvExportProfile>(R"(["p", "P", [], ";"])"), p);
  // Keys the table does not list are skipped and not written back.
  EXPECT_EQ(value_read<CsvExportProfile>(
                R"({"version": 2, "id": "p", "name": "P", "columns": [], "keywordSeparator": ";"})"),
            p);
}

TEST(CsvExportJson, ColumnDefaultsAndFullWriting) {
  CsvExportColumn c = read_both_and_round_trip<CsvExportColumn>(R"({"field": "title", "header": "Title"})");
  // The reader's defaults and those of the factory function must agree. If one changes alone, for
  // example include_extension, which starts as true, this comparison fails.
  EXPECT_EQ(c, new_csv_export_column("title", "Title"));
  EXPECT_EQ(read_both_and_round_trip<CsvExportColumn>(R"(["title", "Title"])"), c);
  EXPECT_EQ(json::to_json(c),
            R"({"field":"title","header":"Title","value":null,"separator":null,"trueValue":null,)"
            R"("falseValue":null,"includeExtension":true,"mapping":null,"mappingValues":null,)"
            R"("categoryCount":null,"categoryNumber":null,"countryUseTitle":false,)"
            R"("transliterateName":false,"extensionNames":null,"releaseMode":null,)"
            R"("spaceToHyphen":false})");

  CsvExportColumn full = read_both_and_round_trip<CsvExportColumn>(
      R"({"field":"categories","header":"C","mappingValues":{"AB":"112"},"categoryCount":2,)"
      R"("categoryNumber":0,"releaseMode":"withoutExt","spaceToHyphen":true})");
  // The mapped value stays a string although it looks like a number; an unquoted 112 is refused in
  // the next test.
  EXPECT_EQ(full.mapping_values->at("AB"), "112");
  EXPECT_EQ(full.category_count, 2u);
  // Zero is a value of its own here: the optional is set and holds 0, which differs from an empty
  // one.
  EXPECT_EQ(full.category_number, 0u);
}

TEST(CsvExportJson, RefusedValues) {
  struct Case {
    const char* text;
    const char* message;
  };
  const char* kColumn = R"("field":"f","header":"h")";
  // Puts one extra member after the two required ones, so that the error can only come from that
  // member. An extra of "categoryCount":-1 gives {"field":"f","header":"h","categoryCount":-1}.
  auto column = [&](const std::string& extra) { return "{" + std::string(kColumn) + "," + extra + "}"; };
  // A default fills in for a missing key but not for null, which is why null is refused for
  // includeHeader and delimiter. The array cases sit on both sides of the allowed length: three
  // elements lack the required fourth, and nine are one more than the eight fields.
  const Case profiles[] = {
      {R"({"id":"p","name":"P","columns":[]})", "missing field `keywordSeparator`"},
      {R"({"id":"p","name":"P","columns":null,"keywordSeparator":","})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"p","name":"P","columns":[],"keywordSeparator":",","includeHeader":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"p","name":"P","columns":[],"keywordSeparator":",","delimiter":null})",
       "invalid type: null, expected a string"},
      {R"(["p","P",[]])", "invalid length 3, expected struct CsvExportProfile with 8 elements"},
      {R"(["p","P",[],",",",",true,null,false,1])", "invalid length 9, expected fewer elements in array"},
      {R"({"id":"p","name":"P","columns":[{"field":"f"}],"keywordSeparator":","})",
       "missing field `header`"},
      {R"("p")", R"(invalid type: string "p", expected struct CsvExportProfile)"},
  };
  // An input that is wrongly accepted yields "<ok>" instead of a message, so it fails this
  // comparison too.
  for (const Case& c : profiles) EXPECT_EQ(value_error<CsvExportProfile>(c.text), c.message) << c.text;

  // The messages tell range from kind: -1 is an integer outside u64 and gives "invalid value",
  // while 2.5 and "2" are not integers at all and give "invalid type".
  const std::pair<std::string, const char*> columns[] = {
      {column(R"("categoryCount":-1)"), "invalid value: integer `-1`, expected u64"},
      {column(R"("categoryCount":2.5)"), "invalid type: floating point `2.5`, expected u64"},
      {column(R"("categoryCount":"2")"), R"(invalid type: string "2", expected u64)"},
      {column(R"("mappingValues":{"AB":112})"), "invalid type: integer `112`, expected a string"},
      {column(R"("mappingValues":[])"), "invalid type: sequence, expected a map"},
      {R"(["f"])", "invalid length 1, expected struct CsvExportColumn with 16 elements"},
  };
  for (const auto& [text, message] : columns) EXPECT_EQ(value_error<CsvExportColumn>(text), message) << text;
  // Optional fields do take null and stay empty, unlike the defaulted fields of the profile above.
  CsvExportColumn nulls = value_read<CsvExportColumn>(column(R"("categoryCount":null,"mappingValues":null)"));
  EXPECT_FALSE(nulls.category_count || nulls.mapping_values);

  // One bad profile fails the whole list that holds it.
  EXPECT_EQ(value_error<std::vector<CsvExportProfile>>(
                R"([{"id":"a","name":"A","columns":[],"keywordSeparator":","},)"
                R"({"id":"b","name":"B","columns":[{"field":1,"header":"h"}],"keywordSeparator":","}])"),
            "invalid type: integer `1`, expected a string");
}

TEST(CsvExportJson, MergeModeAndStopList) {
  EXPECT_EQ(*json::from_text<CsvMergeMode>(R"("appendEnd")"), CsvMergeMode::AppendEnd);
  // A variant may also be written as a map with its name as the single key and null as the value.
  EXPECT_EQ(value_read<CsvMergeMode>(R"({"appendEnd": null})"), CsvMergeMode::AppendEnd);
  EXPECT_EQ(value_read<CsvMergeMode>(R"("fillEmpty")"), CsvMergeMode::FillEmpty);
  EXPECT_EQ(json::to_json(CsvMergeMode::ReplaceAll), R"("replaceAll")");
  // Variant names are matched by exact case, so the C++ spelling of the enumerator is not
  // accepted.
  EXPECT_EQ(value_error<CsvMergeMode>(R"("AppendEnd")"),
            "unknown variant `AppendEnd`, expected one of `replaceAll`, `fillEmpty`, `appendStart`, "
            "`appendEnd`");
  EXPECT_EQ(value_error<CsvMergeMode>(R"({"appendEnd": 1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(value_error<CsvMergeMode>("{}"), "invalid value: map, expected map with a single key");
  // No key and two keys are refused with the same message, even when each key alone would be a
  // valid variant.
  EXPECT_EQ(value_error<CsvMergeMode>(R"({"appendEnd":null,"fillEmpty":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<CsvMergeMode>("true"), "invalid type: boolean `true`, expected string or map");

  // The word list has no default: it may be empty, as in the last case here, but it must be
  // present in both the object and the array form.
  EXPECT_EQ(value_error<StopList>(R"({"id":"s","name":"S"})"), "missing field `words`");
  EXPECT_EQ(value_error<StopList>(R"({"id":"s","name":"S","words":["a",1]})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(value_error<StopList>(R"(["s","S"])"), "invalid length 2, expected struct StopList with 3 elements");
  StopList s = read_both_and_round_trip<StopList>(R"({"id":"s","name":"S","words":[]})");
  EXPECT_TRUE(s.words.empty());
  EXPECT_EQ(json::to_json(s), R"({"id":"s","name":"S","words":[]})");
}

TEST(CsvExportJson, BuiltInProfilesRoundTrip) {
  std::vector<CsvExportProfile> profiles = default_csv_export_profiles();
  std::string text = json::to_json(profiles);
  // Equality covers the nested columns with their mapping tables, so an option lost by either
  // writer shows up here.
  EXPECT_EQ(text_read<std::vector<CsvExportProfile>>(text), profiles);
  EXPECT_EQ(text_read<std::vector<CsvExportProfile>>(json::to_json_pretty(profiles)), profiles);
}

}  // namespace
}  // namespace quillet
