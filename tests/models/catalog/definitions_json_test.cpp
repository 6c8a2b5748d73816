/*
 * Checks how status definitions, metadata set definitions and rule settings are read from JSON and
 * written back. Reading has two routes, a parsed value tree and the raw text, and refusal() ties
 * them together by demanding the same message from both, with a position added by the text route.
 * status_with() derives variants from kNineRequired, so a case differs from a readable document in
 * one member. Expected output is compared as exact strings, so member order and error wording are
 * fixed here too.
 */
#include <gtest/gtest.h>

#include "lib/json/codec.h"
#include "models/catalog/metadata_set.h"
#include "models/catalog/status_definition.h"

namespace quillet::models {
namespace {

// The message of a refused read, from the value tree and from the text alike.
template <class T>
std::string refusal(std::string_view doc) {
  // The parse result is dereferenced unchecked, so doc must be well-formed JSON; only its shape
  // may be wrong for T.
  auto value = json::parse_json_value(doc);
  auto a = json::from_value<T>(*value);
  auto b = json::from_text<T>(doc);
  EXPECT_FALSE(a.ok()) << doc;
  EXPECT_FALSE(b.ok()) << doc;
  // error() is read only once both routes have failed. The empty return makes the caller's
  // comparison with its expected message fail as well.
  if (a.ok() || b.ok()) return {};
  EXPECT_TRUE(b.error().starts_with(a.error() + " at line ")) << b.error();
  return a.error();
}

// The tests below cut and patch this text by exact substrings, so its spacing and spelling matter
// to them.
constexpr std::string_view kNineRequired =
    R"({"name":"x","title":"X","icon":"fa-tag","color":"#777777","isSystem":false,)"
    R"("isComputed":false,"autoBinding":false,"hidden":false,"position":100})";

// The nine required keys with one member set (replaced when already there).
std::string status_with(std::string_view member) {
  json::Value doc = *json::parse_json_value(kNineRequired);
  json::Value one = *json::parse_json_value("{" + std::string(member) + "}");
  // insert() overwrites a key that is already there, so a variant never holds the same key twice.
  // A duplicate key has to be built by editing the text, as the Refused test does.
  for (const auto& [k, v] : one.as_object()) doc.as_object().insert(k, v);
  return json::write_compact(doc);
}

TEST(StatusDefinitionJson, RequiredKeysOnly) {
  auto d = json::from_text<StatusDefinition>(kNineRequired);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_FALSE(d->marker_group || d->subject_type || d->condition || d->subject_expr || d->display_text);
  // The writer puts out fourteen members: the five optional ones missing from the input appear as
  // null, in their fixed places between the others.
  EXPECT_EQ(json::to_json(*d),
            R"({"name":"x","title":"X","markerGroup":null,"subjectType":null,"icon":"fa-tag",)"
            R"("color":"#777777","isSystem":false,"isComputed":false,"autoBinding":false,)"
            R"("condition":null,"subjectExpr":null,"displayText":null,"hidden":false,"position":100})");
  EXPECT_EQ(json::from_text<StatusDefinition>(status_with(R"("markerGroup":"")"))->marker_group, "");
  EXPECT_EQ(json::from_text<StatusDefinition>(status_with(R"("condition":null)"))->condition, std::nullopt);
  EXPECT_EQ(json::from_text<StatusDefinition>(status_with(R"("position":-2147483648)"))->position, INT32_MIN);
  // An unknown member is skipped whole, including the nested array and object inside it.
  EXPECT_EQ(json::from_text<StatusDefinition>(status_with(R"("extra":{"a":[{}]})"))->name, "x");
}

TEST(StatusDefinitionJson, Refused) {
  std::string no_hidden(kNineRequired);
  // 15 is the length of the member with its trailing comma. Another count would leave text that is
  // not JSON, which refusal() cannot take.
  no_hidden.replace(no_hidden.find(R"("hidden":false,)"), 15, "");
  std::string spelled(kNineRequired);
  spelled.replace(spelled.find(R"("name")"), 6, R"("Name")");
  std::string no_title_icon(kNineRequired);
  no_title_icon.replace(no_title_icon.find(R"("title":"X",)"), 12, "");
  no_title_icon.replace(no_title_icon.find(R"("icon":"fa-tag",)"), 16, "");
  // With title and icon both gone, only title is named, the earlier of the two. 2147483648 is one
  // past the largest i32, and 3.0 is refused for its spelling although its value is whole.
  const std::pair<std::string, std::string> cases[] = {
      {no_hidden, "missing field `hidden`"},
      {spelled, "missing field `name`"},
      {no_title_icon, "missing field `title`"},
      {status_with(R"("position":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
      {status_with(R"("position":1.5)"), "invalid type: floating point `1.5`, expected i32"},
      {status_with(R"("position":3.0)"), "invalid type: floating point `3.0`, expected i32"},
      {status_with(R"("position":"3")"), "invalid type: string \"3\", expected i32"},
      {status_with(R"("isSystem":null)"), "invalid type: null, expected a boolean"},
      {status_with(R"("isSystem":1)"), "invalid type: integer `1`, expected a boolean"},
      {R"(["x","X",null,null,"fa-tag","#777777",false,false,false,null,null,null,false])",
       "invalid length 13, expected struct StatusDefinition with 14 elements"},
  };
  for (const auto& [doc, error] : cases) EXPECT_EQ(refusal<StatusDefinition>(doc), error) << doc;

  std::string dup(kNineRequired);
  // The second name goes in just before the closing brace. It is refused even though both values
  // are equal.
  dup.insert(dup.size() - 1, R"(,"name":"x")");
  EXPECT_TRUE(json::from_text<StatusDefinition>(dup).error().starts_with("duplicate field `name`"));
}

TEST(StatusDefinitionJson, ArrayForm) {
  // The array form is positional, so an optional member cannot be left out; it needs a null in its
  // place. These values equal the defaults of the object form, hence the comparison with
  // kNineRequired.
  const char* fourteen = R"(["x","X",null,null,"fa-tag","#777777",false,false,false,null,null,null,false,100])";
  auto d = json::from_text<StatusDefinition>(fourteen);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, *json::from_text<StatusDefinition>(kNineRequired));
  std::string fifteen = R"(["x","X",null,null,"fa-tag","#777777",false,false,false,null,null,null,false,100,1])";
  EXPECT_EQ(json::from_value<StatusDefinition>(*json::parse_json_value(fifteen)).error(),
            "invalid length 15, expected fewer elements in array");
  // The exact message is checked for the value tree only; for the text reader just the failure
  // matters here.
  EXPECT_FALSE(json::from_text<StatusDefinition>(fifteen).ok());
}

TEST(StatusDefinitions, SystemStatusesRoundTrip) {
  auto system = system_status_definitions();
  // The indexes used below depend on the order of the built-in list, so inserting or moving a
  // status breaks them.
  ASSERT_EQ(system.size(), 9u);
  EXPECT_EQ(system[0].name, "not-uploaded");
  EXPECT_TRUE(system[0].hidden);
  EXPECT_EQ(system[1].subject_expr,
            "processes[{$.status = \"awaiting\"}&{$.description.meta.destinationName}].description.meta.destinationName");
  EXPECT_EQ(system[6].display_text, "len(meta.releases)");
  EXPECT_EQ(system[8].icon, "ri-robot-2-line");
  for (const auto& d : system) {
    EXPECT_EQ(*json::from_text<StatusDefinition>(json::to_json_pretty(d)), d);
    EXPECT_EQ(*json::from_value<StatusDefinition>(json::to_value(d)), d);
  }
}

TEST(MetadataSetDefinitionJson, FormsAndRefusals) {
  auto d = json::from_text<MetadataSetDefinition>(R"({"name":"setA","title":"Set A"})");
  EXPECT_EQ(json::to_json(*d), R"({"name":"setA","title":"Set A","color":null})");
  EXPECT_EQ(refusal<MetadataSetDefinition>(R"({"name":"setA","color":"#fff"})"), "missing field `title`");
  // The object form may omit color, but the array form needs all three positions.
  EXPECT_EQ(refusal<MetadataSetDefinition>(R"(["setA","Set A"])"),
            "invalid length 2, expected struct MetadataSetDefinition with 3 elements");
  EXPECT_EQ(json::from_text<MetadataSetDefinition>(R"(["a","A",""])")->color, "");
}

TEST(RuleSettingsJson, FormsAndRefusals) {
  // A missing key, an explicit null and a one-element array holding null give the same default
  // record.
  EXPECT_EQ(*json::from_text<RuleSettings>("{}"), RuleSettings{});
  EXPECT_EQ(*json::from_text<RuleSettings>(R"({"readiness":null})"), RuleSettings{});
  EXPECT_EQ(*json::from_text<RuleSettings>("[null]"), RuleSettings{});
  EXPECT_EQ(json::to_json(RuleSettings{}), R"({"readiness":null})");
  EXPECT_EQ(refusal<RuleSettings>(R"({"readiness":5})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(refusal<RuleSettings>("[]"), "invalid length 0, expected struct RuleSettings with 1 element");
  EXPECT_EQ(json::from_value<RuleSettings>(*json::parse_json_value("[null,null]")).error(),
            "invalid length 2, expected fewer elements in array");
  RuleSettings r{"len(meta.keywords) >= 5"};
  EXPECT_EQ(*json::from_text<RuleSettings>(json::to_json_pretty(r)), r);
}

}  // namespace
}  // namespace quillet::models
