/*
 * Checks how a JSON set object, laid over an asset's own metadata and its common metadata, becomes
 * a draft whose slots either follow the fallback or hold an explicit value. In each slot the first
 * member is true when it follows, and the second is the value in effect. With a quilletOverrides
 * array, the list decides which slots are explicit; without one, a slot is explicit when its value
 * differs from the fallback. The extras go by the name of the set, and for dreamstime also by the
 * stock definitions passed in.
 */
#include "models/sidecar/ims_projection.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "lib/json/parse.h"

namespace quillet::models {
namespace {

const std::vector<StockDefinition> kNoStocks;

// The text must be a JSON object, since the parse result is dereferenced and taken as an object at
// once. The object comes back by value, so callers keep it in a variable before they pass its
// address to project.
json::Object obj(std::string_view text) { return json::parse_json_value(text)->as_object(); }

// The fallback for title, description and keywords. The order of the keywords matters:
// ComparisonMode expects the same two words reversed to count as a different list.
AssetMetadata base() {
  AssetMetadata m;
  m.asset_id = "a";
  m.title = "Base title";
  m.description = "Base description";
  m.keywords = {"sky", "sea"};
  return m;
}

// The fallback for the shared fields. mature and as_illustration are true so that an explicit or
// unreadable false shows up as a difference, while editorial stays unset to cover a flag with no
// known value.
CommonMetadata common() {
  CommonMetadata c;
  c.country = "NO";
  c.categories = {"Nature"};
  c.date_taken = "2024-01-01";
  c.mature = true;
  c.as_illustration = true;
  return c;
}

// Runs the projection over the fixed fallbacks above. A null set means that there is no set object
// at all, which is not the same input as an empty one.
MetadataSetDraft project(const json::Object* set, std::string_view name = "shutterstock",
                         const std::vector<StockDefinition>& stocks = kNoStocks) {
  return project_ims_props_to_metadata(set, "a", name, base(), common(), stocks);
}

TEST(ImsProjection, NoSetFollowsEverything) {
  MetadataSetDraft d = project(nullptr, "adobestock");
  EXPECT_EQ(d.asset_id, "a");
  EXPECT_EQ(d.metadata_set, "adobestock");
  EXPECT_EQ(d.title, (TextFieldSlot{true, "Base title"}));
  EXPECT_EQ(d.keywords, (ListFieldSlot{true, {"sky", "sea"}}));
  EXPECT_EQ(d.country, (OptionalTextFieldSlot{true, "NO"}));
  EXPECT_EQ(d.categories, (ListFieldSlot{true, {"Nature"}}));
  EXPECT_EQ(d.date_taken, (OptionalTextFieldSlot{true, "2024-01-01"}));
  EXPECT_EQ(d.mature, (FlagFieldSlot{true, true}));
  EXPECT_EQ(d.editorial, (FlagFieldSlot{true, false}));  // unknown counts as false
  EXPECT_EQ(d.extra, MetadataSetExtraProps{});
}

TEST(ImsProjection, OverrideMode) {
  // Only title and mature listed; the set has neither key.
  json::Object set = obj(R"({"quilletOverrides":["title","mature",5,"country"],"description":"D","editorial":true})");
  // The 5 in the list is not a string, yet title before it and country after it are both honoured,
  // so a stray element does not void the rest of the list.
  MetadataSetDraft d = project(&set);
  EXPECT_EQ(d.title, (TextFieldSlot{false, ""}));                     // listed, missing: empty, explicit
  EXPECT_EQ(d.mature, (FlagFieldSlot{true, true}));                    // listed flag but missing key: follows
  EXPECT_EQ(d.description, (TextFieldSlot{true, "Base description"}));  // present but not listed
  EXPECT_EQ(d.editorial, (FlagFieldSlot{true, false}));                // present but not listed
  EXPECT_EQ(d.country, (OptionalTextFieldSlot{false, std::nullopt}));  // listed, missing: absent, explicit

  // An empty list that is named in the overrides is a real value here and clears the keywords. In
  // comparison mode an empty list counts as absent instead.
  json::Object listed = obj(R"({"quilletOverrides":["keywords","mature"],"keywords":[],"mature":"nope"})");
  d = project(&listed);
  EXPECT_EQ(d.keywords, (ListFieldSlot{false, {}}));
  EXPECT_EQ(d.mature, (FlagFieldSlot{false, false}));  // unreadable counts as false

  // An empty array still selects override mode. By comparison "T" and false would both differ from
  // the fallback and become explicit; here nothing is listed, so both follow.
  json::Object empty_list = obj(R"({"quilletOverrides":[],"title":"T","mature":false})");
  d = project(&empty_list);
  EXPECT_EQ(d.title, (TextFieldSlot{true, "Base title"}));
  EXPECT_EQ(d.mature, (FlagFieldSlot{true, true}));
}

TEST(ImsProjection, ComparisonMode) {
  // Values are compared after reading, not as raw JSON: "sky, sea" splits into the two fallback
  // keywords and 1 reads as true, so these slots follow.
  json::Object same = obj(R"({"title":"Base title","keywords":"sky, sea","country":"NO","mature":1})");
  MetadataSetDraft d = project(&same);
  EXPECT_EQ(d.title, (TextFieldSlot{true, "Base title"}));
  EXPECT_EQ(d.keywords, (ListFieldSlot{true, {"sky", "sea"}}));
  EXPECT_EQ(d.country, (OptionalTextFieldSlot{true, "NO"}));
  EXPECT_EQ(d.mature, (FlagFieldSlot{true, true}));

  // A number is taken as its text, 12.5 becoming "12.5", and "TRUE" reads as true whatever its
  // case. editorial has no fallback value and counts as false, so true makes it explicit.
  json::Object differs = obj(
      R"({"title":12.5,"keywords":["sea","sky"],"categories":[],"country":null,"dateTaken":"2025","mature":"maybe","editorial":"TRUE"})");
  d = project(&differs);
  EXPECT_EQ(d.title, (TextFieldSlot{false, "12.5"}));
  EXPECT_EQ(d.keywords, (ListFieldSlot{false, {"sea", "sky"}}));  // order counts
  EXPECT_EQ(d.categories, (ListFieldSlot{true, {"Nature"}}));     // empty list counts as absent
  EXPECT_EQ(d.country, (OptionalTextFieldSlot{true, "NO"}));      // null counts as absent
  EXPECT_EQ(d.date_taken, (OptionalTextFieldSlot{false, "2025"}));
  EXPECT_EQ(d.mature, (FlagFieldSlot{false, false}));             // unreadable is false, differs from true
  EXPECT_EQ(d.editorial, (FlagFieldSlot{false, true}));

  // With no fallback country, a set country is explicit.
  CommonMetadata no_country = common();
  no_country.country.reset();
  json::Object country = obj(R"({"country":"NO"})");
  // Called directly because project always passes the full common() fallback, country included.
  d = project_ims_props_to_metadata(&country, "a", "x", base(), no_country, kNoStocks);
  EXPECT_EQ(d.country, (OptionalTextFieldSlot{false, "NO"}));
}

TEST(ImsProjection, AdobeIllustrationException) {
  // Both flags are given as text and still read as true and false. A false asIllustration would
  // normally differ from the true fallback and be explicit, but with fictionalModels true under
  // adobestock the slot follows.
  json::Object set = obj(R"({"fictionalModels":"true","asIllustration":"0"})");
  EXPECT_EQ(project(&set, "adobestock").as_illustration, (FlagFieldSlot{true, true}));
  EXPECT_EQ(project(&set, "AdobeStock").as_illustration, (FlagFieldSlot{false, false}));  // the literal name only
  // Null is not a readable false, so the exception does not apply and the flag ends as an explicit
  // false. For a text such as country, null counts as absent and the slot follows.
  json::Object unreadable = obj(R"({"fictionalModels":true,"asIllustration":null})");
  EXPECT_EQ(project(&unreadable, "adobestock").as_illustration, (FlagFieldSlot{false, false}));
  // A listed key is explicit even where the adobestock exception would otherwise make it follow.
  json::Object overrides = obj(R"({"quilletOverrides":["asIllustration"],"fictionalModels":true,"asIllustration":false})");
  EXPECT_EQ(project(&overrides, "adobestock").as_illustration, (FlagFieldSlot{false, false}));
}

TEST(ImsProjection, StockExtras) {
  StockDefinition dream;
  dream.name = "dreamstime";
  dream.current_subject = "dreamstime";
  dream.aliases = {"DT"};
  const std::vector<StockDefinition> stocks{dream};

  // The lower-case "dt" reaches the alias "DT", and without a set object all three licences start
  // as true.
  MetadataSetExtraProps e = project_stock_extras(nullptr, "dt", stocks);
  EXPECT_TRUE(e.license_w_el && e.license_p_el && e.license_sr_el);
  EXPECT_EQ(e.license_sr_el_price, std::nullopt);
  // The licences take only a JSON boolean: the string "false" leaves licensePEl at its default of
  // true, unlike the shared flags, which also read text.
  json::Object dt = obj(R"({"licenseWEl":false,"licensePEl":"false","licenseSRElPrice":250})");
  e = project_stock_extras(&dt, "dreamstime", stocks);
  EXPECT_FALSE(e.license_w_el);
  EXPECT_TRUE(e.license_p_el);
  EXPECT_EQ(e.license_sr_el_price, 250);

  // This price is the largest signed 64-bit integer and is kept exactly. looped is the number 1,
  // not a boolean, so it stays false.
  json::Object pond = obj(R"({"price":9223372036854775807,"includesAudio":true,"looped":1})");
  e = project_stock_extras(&pond, "pond5", kNoStocks);
  EXPECT_EQ(e.price, INT64_MAX);
  EXPECT_TRUE(e.includes_audio);
  EXPECT_FALSE(e.looped);
  // One more than the largest signed 64-bit integer: the price is left unset rather than wrapped
  // or clamped.
  json::Object big = obj(R"({"price":9223372036854775808})");
  EXPECT_EQ(project_stock_extras(&big, "pond5", kNoStocks).price, std::nullopt);

  // One object read under three names: shutterstock takes the case number but not fictionalModels,
  // adobestock takes fictionalModels, and an unrelated name takes neither.
  json::Object ss = obj(R"({"caseNumber":12,"fictionalModels":true})");
  e = project_stock_extras(&ss, "shutterstock", kNoStocks);
  EXPECT_EQ(e.case_number, 12);
  EXPECT_FALSE(e.fictional_models);
  EXPECT_TRUE(project_stock_extras(&ss, "adobestock", kNoStocks).fictional_models);
  EXPECT_EQ(project_stock_extras(&ss, "other", kNoStocks), MetadataSetExtraProps{});
}

// One row per projection rule: the set (none for no set object), its name, and
// what one slot or the extras become.
TEST(ImsProjection, RulesAsOneTable) {
  StockDefinition dream;
  dream.name = "dreamstime";
  dream.aliases = {"Dreams Time"};
  const std::vector<StockDefinition> stocks{dream};
  struct Row {
    const char* set;  // nullptr: no set object
    const char* name;
    // A predicate instead of an expected value, so that rows about texts, flags and extras fit in
    // one table.
    std::function<bool(const MetadataSetDraft&)> holds;
    const char* rule;
  };
  const Row rows[] = {
      {R"({"quilletOverrides":["title"]})", "x", [](auto& d) { return d.title == TextFieldSlot{false, ""}; },
       "override: a listed text key that is missing is explicit and empty"},
      {R"({"quilletOverrides":["mature"]})", "x", [](auto& d) { return d.mature == FlagFieldSlot{true, true}; },
       "override: a listed flag key that is missing follows"},
      {R"({"title":"Base title"})", "x", [](auto& d) { return d.title == TextFieldSlot{true, "Base title"}; },
       "comparison: a value equal to the fallback follows"},
      {R"({"mature":"maybe"})", "x", [](auto& d) { return d.mature == FlagFieldSlot{false, false}; },
       "comparison: an unreadable flag is false and differs from a true fallback"},
      {R"({"fictionalModels":true,"asIllustration":false})", "adobestock",
       [](auto& d) { return d.as_illustration == FlagFieldSlot{true, true}; }, "the adobestock exception"},
      {R"({"fictionalModels":true,"asIllustration":false})", "Adobestock",
       [](auto& d) { return d.as_illustration == FlagFieldSlot{false, false}; }, "the exception needs the literal name"},
      {"{}", "dreamstime",
       [](auto& d) { return d.extra.license_w_el && d.extra.license_p_el && d.extra.license_sr_el; },
       "dreamstime licences default to true"},
      {R"({"licensePEl":false})", " dreams time ",
       [](auto& d) { return d.extra.license_w_el && !d.extra.license_p_el && d.extra.license_sr_el; },
       "an alias reaches the dreamstime licences"},
      {nullptr, "DREAMS TIME", [](auto& d) { return d.extra.license_w_el && d.title.auto_; },
       "no set object: everything follows, licences still true"},
  };
  for (const Row& r : rows) {
    // Owns the parsed object while project reads it through a pointer; it stays empty for the row
    // without a set, which then passes null.
    std::optional<json::Object> set;
    if (r.set) set = obj(r.set);
    EXPECT_TRUE(r.holds(project(set ? &*set : nullptr, r.name, stocks))) << r.rule;
  }
}

}  // namespace
}  // namespace quillet::models
