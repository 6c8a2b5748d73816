/*
 * Pins how StockDefinition is read from JSON and written back: which keys may be left out, what is
 * kept unchanged, and the exact error for each refused document. Most tests start from kMinimal,
 * change one key through with, and pass the text to read_definition, which goes by way of a value
 * tree. The policy overrides are nested records with rules of their own, so they are checked both
 * alone and as part of the written definition. The array form is tested by length, since its
 * elements are matched by position.
 */
#include "models/catalog/stock_definition.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet::models {
namespace {

// Holds just the four required keys. The Refusals test drops or renames each of them in turn, and
// each time the error names the missing one.
constexpr std::string_view kMinimal = R"({"name":"adobe","title":"Adobe Stock","hidden":false,"additionalPropsValues":{}})";

// Returns kMinimal with one key added, replaced or, when raw is empty, removed. A JSON null has to
// be passed as the text "null", and other raw text must parse, because the result is dereferenced
// unchecked.
std::string with(std::string_view key, std::string_view raw) {
  json::Value doc = *json::parse_json_value(kMinimal);
  if (raw.empty())
    doc.as_object().erase(key);
  else
    doc.as_object().insert(std::string(key), *json::parse_json_value(raw));
  return json::write_compact(doc);
}

// Errors from this route carry no line or column, so the tests can compare the whole message. Text
// that is not JSON must not be passed in.
Result<StockDefinition> read_definition(std::string_view doc) {
  return json::from_value<StockDefinition>(*json::parse_json_value(doc));
}

TEST(StockDefinitionJson, MinimalObjectTakesDefaults) {
  auto d = read_definition(kMinimal);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->current_subject, "");
  EXPECT_TRUE(d->aliases.empty());
  EXPECT_FALSE(d->built_in);
  EXPECT_EQ(d->stock_policy_overrides, StockPolicyOverrides{});
  // Absent limits and links are written as null, while the overrides are written as an empty
  // object.
  EXPECT_EQ(json::to_json(*d),
            R"({"name":"adobe","title":"Adobe Stock","currentSubject":"","aliases":[],"builtIn":false,)"
            R"("icon":null,"contributorLink":null,"hidden":false,"maxNumberKeywords":null,)"
            R"("maxNumberCharsInTitle":null,"maxNumberCharsInDesc":null,"metadataCheckRuleSetRaw":null,)"
            R"("additionalPropsValues":{},"stockPolicyOverrides":{}})");
  // The value tree the catalog stores from has the same keys in the same order.
  EXPECT_EQ(json::write_compact(json::to_value(*d)), json::to_json(*d));
  EXPECT_EQ(*json::from_text<StockDefinition>(json::to_json_pretty(*d)), *d);
}

TEST(StockDefinitionJson, ValuesKeptAsGiven) {
  // Null is a value of its own for this key: it is kept and written back, whereas leaving the key
  // out is refused.
  auto d = read_definition(with("additionalPropsValues", "null"));
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->additional_props_values.is_null());
  EXPECT_NE(json::to_json(*d).find(R"("additionalPropsValues":null,)"), std::string::npos);
  // The nested keys stay in the given order, "b" before "a", and the numbers keep their form.
  d = read_definition(with("additionalPropsValues", R"({"b":[1,-2,2.5],"a":{"x":null}})"));
  EXPECT_NE(json::to_json(*d).find(R"("additionalPropsValues":{"b":[1,-2,2.5],"a":{"x":null}},)"),
            std::string::npos);
  // The reader sets no lower bound, so a negative limit passes through unchanged.
  d = read_definition(with("maxNumberKeywords", "-5"));
  EXPECT_EQ(d->max_number_keywords, -5);
  EXPECT_NE(json::to_json(*d).find(R"("maxNumberKeywords":-5,)"), std::string::npos);
  // A null part reads as absent and "other" is unknown, so neither is written back and just the
  // transfer part remains.
  d = read_definition(with("stockPolicyOverrides", R"({"transfer":{"filenameMode":"preserve"},"ai":null,"other":1})"));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_TRUE(json::to_json(*d).ends_with(R"("stockPolicyOverrides":{"transfer":{"filenameMode":"preserve"}}})"));
  // In the array form transfer is the fourth element; the nulls before it leave their parts
  // absent.
  d = read_definition(with("stockPolicyOverrides", R"([null,null,null,{"filenameMode":"preserve"}])"));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_TRUE(d->stock_policy_overrides.transfer.has_value());
  EXPECT_FALSE(d->stock_policy_overrides.ai.has_value());
}

// The overrides are the stock-policy records themselves: their parts are checked
// when the definition is read, unknown keys inside them are dropped, and a lifted
// (null) limit stays distinct from an absent one in every written form.
TEST(StockDefinitionJson, PolicyOverridesAreReadByTheirOwnRecords) {
  auto d = read_definition(with("stockPolicyOverrides",
                     R"({"transfer":{"filenameMode":"preserve","extra":1},"content":{"editorial":null},)"
                     R"("file":{"minWidth":640}})"));
  ASSERT_TRUE(d.ok()) << d.error();
  const auto& o = d->stock_policy_overrides;
  EXPECT_EQ(o.transfer->filename_mode, FilenameMode::Preserve);
  EXPECT_TRUE(o.content->editorial.is_null());
  // minWidth was given and maxWidth was not, so the first is a set value and the second is absent
  // and does not appear in the written text.
  EXPECT_EQ(o.file->min_width, ThreeState<int32_t>::of(640));
  EXPECT_TRUE(o.file->max_width.is_absent());
  // Parts are written in record order, content, file, transfer, although the input named transfer
  // first. The unknown "extra" is gone.
  const std::string written =
      R"("stockPolicyOverrides":{"content":{"editorial":null},"file":{"minWidth":640},)"
      R"("transfer":{"filenameMode":"preserve"}}})";
  EXPECT_TRUE(json::to_json(*d).ends_with(written)) << json::to_json(*d);
  EXPECT_EQ(json::write_compact(json::to_value(*d)), json::to_json(*d));
  EXPECT_EQ(*json::from_text<StockDefinition>(json::to_json_pretty(*d)), *d);

  // An error inside a part comes out as the inner message alone, without the path to the key that
  // caused it.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"transfer":{"filenameMode":"Preserve"}})",
       "unknown variant `Preserve`, expected `stock_default` or `preserve`"},
      {R"({"file":{"minWidth":1.5}})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"content":{"photo":"yes"}})", R"(invalid type: string "yes", expected a boolean)"},
  };
  for (const auto& [overrides, error] : refused)
    EXPECT_EQ(read_definition(with("stockPolicyOverrides", overrides)).error(), error) << overrides;
}

TEST(StockDefinitionJson, Refusals) {
  // Optional for currentSubject, aliases, builtIn and stockPolicyOverrides means the key may be
  // left out; an explicit null is still refused. Overrides given as the string "{}" are not parsed
  // a second time. 2147483648 is one above the largest i32, so it is a value error, while 10.0 is
  // a type error.
  const std::pair<std::string, std::string> cases[] = {
      {with("hidden", ""), "missing field `hidden`"},
      {R"({"name":"a","additionalPropsValues":{}})", "missing field `title`"},
      {with("additionalPropsValues", ""), "missing field `additionalPropsValues`"},
      {with("stockPolicyOverrides", "null"), "invalid type: null, expected struct StockPolicyOverrides"},
      {with("stockPolicyOverrides", "\"{}\""), "invalid type: string \"{}\", expected struct StockPolicyOverrides"},
      {with("stockPolicyOverrides", R"({"ai":"x"})"), "invalid type: string \"x\", expected struct StockAiPolicyOverrides"},
      {with("stockPolicyOverrides", "[null,null,null,null,null]"), "invalid length 5, expected fewer elements in array"},
      {with("currentSubject", "null"), "invalid type: null, expected a string"},
      {with("aliases", "null"), "invalid type: null, expected a sequence"},
      {with("aliases", R"(["a",1])"), "invalid type: integer `1`, expected a string"},
      {with("builtIn", "null"), "invalid type: null, expected a boolean"},
      {with("maxNumberKeywords", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {with("maxNumberCharsInDesc", "10.0"), "invalid type: floating point `10.0`, expected i32"},
      {R"({"Name":"a","title":"t","hidden":false,"additionalPropsValues":{}})", "missing field `name`"},
      {"\"adobe\"", "invalid type: string \"adobe\", expected struct StockDefinition"},
      {"7", "invalid type: integer `7`, expected struct StockDefinition"},
  };
  for (const auto& [doc, error] : cases) {
    auto r = read_definition(doc);
    EXPECT_FALSE(r.ok()) << doc;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), error) << doc;
    }
  }
}

TEST(StockDefinitionJson, ArrayFormLengths) {
  // One valid element for each of the 14 members, in record order; hidden is at index 7 and
  // additionalPropsValues at index 12.
  const char* full[] = {"\"n\"", "\"t\"", "\"cur\"", "[\"old\"]", "true", "null", "null", "false",
                        "null",  "null",  "null",    "null",      "{}",   "{}"};
  // Joins the first n elements of full and pads with 1 beyond the fourteenth, so n may exceed the
  // table.
  auto array_of = [&](size_t n) {
    std::string doc = "[";
    for (size_t i = 0; i < n; ++i) doc += (i ? "," : "") + std::string(i < 14 ? full[i] : "1");
    return doc + "]";
  };
  // Pairs the number of elements given with the length reported. Missing members that have a
  // default are passed over and counted, and reading stops at the first one without. With two
  // elements, indexes 2 to 4 take defaults and icon at index 5 stops it, so 5 is reported. In this
  // form icon must be present, although the object form lets it be left out.
  const std::pair<size_t, size_t> short_cases[] = {{0, 0}, {1, 1}, {2, 5}, {3, 5}, {4, 5},
                                                   {5, 5}, {6, 6}, {12, 12}};
  for (auto [n, j] : short_cases)
    EXPECT_EQ(read_definition(array_of(n)).error(),
              "invalid length " + std::to_string(j) + ", expected struct StockDefinition with 14 elements")
        << n;
  // Thirteen elements are enough because the one left over, the overrides, has a default.
  auto thirteen = read_definition(array_of(13));
  ASSERT_TRUE(thirteen.ok()) << thirteen.error();
  EXPECT_EQ(thirteen->aliases, std::vector<std::string>{"old"});
  EXPECT_EQ(thirteen->stock_policy_overrides, StockPolicyOverrides{});
  EXPECT_TRUE(read_definition(array_of(14)).ok());
  EXPECT_EQ(read_definition(array_of(15)).error(), "invalid length 15, expected fewer elements in array");
}

TEST(StockDefinitionJson, ListFailsOnTheFirstBadElement) {
  // One bad element refuses the whole list, and the message does not say which element it was.
  std::string list = "[" + std::string(kMinimal) + R"(,{"name":"b","hidden":false,"additionalPropsValues":{}}])";
  EXPECT_EQ(json::from_value<std::vector<StockDefinition>>(*json::parse_json_value(list)).error(),
            "missing field `title`");
  // Both elements carry the same name; reading a list does not check that names are unique.
  auto two = json::from_value<std::vector<StockDefinition>>(
      *json::parse_json_value("[" + std::string(kMinimal) + "," + std::string(kMinimal) + "]"));
  EXPECT_EQ(two->size(), 2u);
}

}  // namespace
}  // namespace quillet::models
