/*
 * Tests the editable draft of a metadata set: its JSON form, its stored form, patching, and the
 * view that results once automatic slots are filled in. A slot pairs an auto flag with a value.
 * Reading is strict and names the first problem it meets, while a patch is tolerant, applying the
 * good members and handing back the rest. The draft from draft_doc() is the shared starting point,
 * and draft_with() changes one top-level member of it.
 */
#include "models/catalog/metadata_set_draft.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet::models {
namespace {

// Leaves out includesAudio and the three numeric members, so the cases can add those without
// creating a duplicate key.
constexpr std::string_view kExtraFlags =
    R"({"fictionalModels":false,"looped":true,"licenseWEl":false,"licensePEl":true,"licenseSREl":false})";

std::string draft_doc() {
  // The forms are mixed on purpose: country has no value, asIllustration uses the array form, and
  // keywords repeats sun, which must survive reading.
  return std::string(R"({"assetId":"a1","metadataSet":"adobe",)"
                     R"("title":{"auto":false,"value":"Sunset"},"description":{"auto":true,"value":""},)"
                     R"("keywords":{"auto":false,"value":["sun","sea","sun"]},"country":{"auto":true},)"
                     R"("categories":{"auto":true,"value":[]},"mature":{"auto":false,"value":false},)"
                     R"("editorial":{"auto":true,"value":false},"aiGenerated":{"auto":true,"value":true},)"
                     R"("render3d":{"auto":false,"value":true},"asIllustration":[true,false],)"
                     R"("dateTaken":{"auto":false,"value":null},"extra":)") +
         std::string(kExtraFlags) + "}";
}

// The draft document with one top-level member replaced (or removed with "").
std::string draft_with(std::string_view key, std::string_view raw) {
  json::Value doc = *json::parse_json_value(draft_doc());
  // An empty raw means removal, so a JSON null has to be passed as the text null.
  if (raw.empty())
    doc.as_object().erase(key);
  else
    doc.as_object().insert(std::string(key), *json::parse_json_value(raw));
  return json::write_compact(doc);
}

template <class T>
std::string draft_refusal(std::string_view doc) {
  // Needs well-formed JSON, since the parse is dereferenced before either reader is checked.
  auto a = json::from_value<T>(*json::parse_json_value(doc));
  auto b = json::from_text<T>(doc);
  EXPECT_FALSE(a.ok()) << doc;
  EXPECT_FALSE(b.ok()) << doc;
  if (a.ok() || b.ok()) return {};
  // The text reader must repeat the tree reader's message and then add the position.
  EXPECT_TRUE(b.error().starts_with(a.error() + " at line ")) << b.error();
  return a.error();
}

TEST(FieldSlotJson, ObjectAndArrayFormsOfEachVariant) {
  // The array form is auto first, then value. In the object form the order is free and the unknown
  // label is skipped, so both spellings give the same slot.
  auto a = json::from_value<TextFieldSlot>(*json::parse_json_value(R"([true,"x"])"));
  auto b = json::from_text<TextFieldSlot>(R"({"value":"x","label":[1],"auto":true})");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(json::to_json(*a), R"({"auto":true,"value":"x"})");
  EXPECT_EQ(json::from_text<TextFieldSlot>(R"({"auto":false,"value":""})")->value, "");
  // List values keep duplicates and order; nothing turns them into a set.
  EXPECT_EQ(json::from_text<ListFieldSlot>(R"({"auto":false,"value":["a","a"]})")->value,
            (std::vector<std::string>{"a", "a"}));
  // Only the optional text slot may lack its value. It is still written out as an explicit null,
  // so reading and writing again does not return the shorter text.
  EXPECT_EQ(json::from_text<OptionalTextFieldSlot>(R"({"auto":true})")->value, std::nullopt);
  EXPECT_EQ(json::from_text<OptionalTextFieldSlot>(R"([false,null])")->value, std::nullopt);
  EXPECT_EQ(json::to_json(OptionalTextFieldSlot{true, std::nullopt}), R"({"auto":true,"value":null})");
  EXPECT_EQ(json::to_json(FlagFieldSlot{false, true}), R"({"auto":false,"value":true})");
}

TEST(FieldSlotJson, Refusals) {
  // When both members are missing, auto is the one reported. Keys match by exact case, so Auto and
  // Value count as unknown members and auto is still missing. In the array form the types are
  // checked by position, so swapping the two fails on the first element.
  const std::pair<std::string, std::string> text_cases[] = {
      {"{}", "missing field `auto`"},
      {R"({"value":"x"})", "missing field `auto`"},
      {R"({"Auto":true,"Value":"x"})", "missing field `auto`"},
      {R"({"auto":true})", "missing field `value`"},
      {R"({"auto":true,"value":null})", "invalid type: null, expected a string"},
      {R"({"auto":null,"value":"x"})", "invalid type: null, expected a boolean"},
      {R"({"auto":1,"value":"x"})", "invalid type: integer `1`, expected a boolean"},
      {R"(["x",true])", "invalid type: string \"x\", expected a boolean"},
      {"null", "invalid type: null, expected struct FieldSlot"},
      {"\"x\"", "invalid type: string \"x\", expected struct FieldSlot"},
  };
  for (const auto& [doc, error] : text_cases) EXPECT_EQ(draft_refusal<TextFieldSlot>(doc), error) << doc;
  EXPECT_EQ(draft_refusal<FlagFieldSlot>("[true]"), "invalid length 1, expected struct FieldSlot with 2 elements");
  EXPECT_EQ(draft_refusal<FlagFieldSlot>(R"({"auto":true,"value":"true"})"),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(draft_refusal<ListFieldSlot>(R"({"auto":true,"value":null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(draft_refusal<ListFieldSlot>(R"({"auto":true,"value":["a",3]})"),
            "invalid type: integer `3`, expected a string");
  EXPECT_EQ(draft_refusal<OptionalTextFieldSlot>(R"({"value":"x"})"), "missing field `auto`");
  EXPECT_EQ(draft_refusal<OptionalTextFieldSlot>(R"({"auto":true,"value":5})"),
            "invalid type: integer `5`, expected a string");
  // A value that may be missing from the object form still needs its place in the array form.
  EXPECT_EQ(draft_refusal<OptionalTextFieldSlot>("[true]"), "invalid length 1, expected struct FieldSlot with 2 elements");
  EXPECT_EQ(json::from_value<TextFieldSlot>(*json::parse_json_value(R"([true,"x",1])")).error(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_TRUE(json::from_text<TextFieldSlot>(R"({"auto":true,"auto":true,"value":""})")
                  .error()
                  .starts_with("duplicate field `auto`"));
}

TEST(MetadataSetExtraPropsJson, DefaultsAndArrayLengths) {
  // kExtraFlags shows which members can be absent: includesAudio falls back to false and the three
  // numbers to no value.
  auto e = json::from_text<MetadataSetExtraProps>(kExtraFlags);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_FALSE(e->includes_audio);
  EXPECT_FALSE(e->case_number || e->price || e->license_sr_el_price);
  EXPECT_EQ(json::to_json(*e),
            R"({"fictionalModels":false,"caseNumber":null,"price":null,"includesAudio":false,)"
            R"("looped":true,"licenseWEl":false,"licensePEl":true,"licenseSREl":false,)"
            R"("licenseSRElPrice":null})");
  // Only includesAudio has a default: a short array reports the field it stops at.
  const char* elements[] = {"false", "null", "null", "false", "true", "false", "false", "false", "null"};
  for (size_t k = 0; k <= 8; ++k) {
    std::string doc = "[";
    for (size_t i = 0; i < k; ++i) doc += (i ? "," : "") + std::string(elements[i]);
    doc += "]";
    // With three elements the reader fills the fourth, includesAudio, from its default and stops
    // at looped, so it reports 4. Any other short length stops at the first missing element and
    // reports the number given.
    size_t n = k == 3 ? 4 : k;
    EXPECT_EQ(draft_refusal<MetadataSetExtraProps>(doc),
              "invalid length " + std::to_string(n) + ", expected struct MetadataSetExtraProps with 9 elements");
  }
  auto full = json::from_text<MetadataSetExtraProps>("[true,7,-20,true,false,true,true,true,9223372036854775807]");
  ASSERT_TRUE(full.ok());
  // Negative prices are read as they stand; only the i64 range limits the number.
  EXPECT_EQ(full->price, -20);
  EXPECT_EQ(full->license_sr_el_price, INT64_MAX);

  auto with = [](std::string_view member) {
    std::string doc(kExtraFlags);
    // Puts the member just before the closing brace. It must not name a key that kExtraFlags
    // already has, or the duplicate would be reported instead.
    doc.insert(doc.size() - 1, "," + std::string(member));
    return doc;
  };
  EXPECT_EQ(draft_refusal<MetadataSetExtraProps>(with(R"("caseNumber":1.5)")),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(draft_refusal<MetadataSetExtraProps>(with(R"("price":9223372036854775808)")),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(draft_refusal<MetadataSetExtraProps>(with(R"("price":"12")")), "invalid type: string \"12\", expected i64");
  // The default stands in for a missing key only; an explicit null is still a type error.
  EXPECT_EQ(draft_refusal<MetadataSetExtraProps>(with(R"("includesAudio":null)")),
            "invalid type: null, expected a boolean");
  // licensePEl and licenseSREl are both missing, and the earlier one is named.
  EXPECT_EQ(draft_refusal<MetadataSetExtraProps>(R"({"fictionalModels":false,"looped":true,"licenseWEl":false})"),
            "missing field `licensePEl`");
}

TEST(MetadataSetDraftJson, ReadsAndWrites) {
  auto d = json::from_text<MetadataSetDraft>(draft_doc());
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->keywords.value, (std::vector<std::string>{"sun", "sea", "sun"}));
  // The missing value of country reads as no value, and is written as null further down.
  EXPECT_EQ(d->country.value, std::nullopt);
  EXPECT_TRUE(d->as_illustration.auto_);
  EXPECT_EQ(*json::from_value<MetadataSetDraft>(*json::parse_json_value(draft_doc())), *d);
  std::string written = json::to_json(*d);
  EXPECT_TRUE(written.starts_with(R"({"assetId":"a1","metadataSet":"adobe","title":{"auto":false,"value":"Sunset"},)"))
      << written;
  EXPECT_NE(written.find(R"("country":{"auto":true,"value":null},)"), std::string::npos);
  // The slot was read from [true,false] but is written in the object form; the writer does not
  // remember which form it came from.
  EXPECT_NE(written.find(R"("asIllustration":{"auto":true,"value":false},)"), std::string::npos);
  EXPECT_TRUE(written.ends_with(R"("licenseSRElPrice":null}})"));
  // The written text differs from the input, so what must hold is that it reads back to an equal
  // draft.
  EXPECT_EQ(*json::from_text<MetadataSetDraft>(written), *d);
  // Unknown keys at every level are skipped.
  EXPECT_EQ(*json::from_text<MetadataSetDraft>(draft_with("note", R"({"deep":[1]})")), *d);
  EXPECT_EQ(*json::from_text<MetadataSetDraft>(draft_with("title", R"({"auto":false,"value":"Sunset","hint":1})")), *d);
}

TEST(MetadataSetDraftJson, Refusals) {
  // The message names the innermost problem, without the path to it: a bad title slot says just
  // that auto is missing. The word removed or replaced in each call tells which member is meant.
  const std::pair<std::string, std::string> cases[] = {
      {draft_with("extra", ""), "missing field `extra`"},
      {draft_with("extra", "null"), "invalid type: null, expected struct MetadataSetExtraProps"},
      {draft_with("country", "null"), "invalid type: null, expected struct FieldSlot"},
      {draft_with("title", R"({"auto":false,"value":null})"), "invalid type: null, expected a string"},
      {draft_with("title", R"({"value":"x"})"), "missing field `auto`"},
      {draft_with("keywords", R"({"auto":false,"value":["a",null]})"), "invalid type: null, expected a string"},
      {draft_with("extra", R"({"fictionalModels":false,"looped":true,"licenseWEl":false,"licensePEl":true})"),
       "missing field `licenseSREl`"},
      {"{}", "missing field `assetId`"},
      {R"({"metadataSet":"s"})", "missing field `assetId`"},
  };
  for (const auto& [doc, error] : cases) EXPECT_EQ(draft_refusal<MetadataSetDraft>(doc), error) << doc;
  EXPECT_EQ(json::from_text<MetadataSetDraft>(draft_with("dateTaken", R"({"auto":true,"value":null})"))
                ->date_taken.value,
            std::nullopt);
  // Text after a complete draft is an error, not ignored.
  EXPECT_TRUE(json::from_text<MetadataSetDraft>(draft_doc() + " {}").error().starts_with("trailing characters"));
}

// A stored draft is all or nothing: one missing member such as extra gives no draft at all. The
// caller can tell this from the error, which keeps the position, and need not treat it as a crash.
TEST(StoredMetadataSetDraft, UnreadableTextIsNoDraftAndReported) {
  auto good = read_stored_metadata_set_draft(draft_doc());
  EXPECT_FALSE(good.unreadable());
  ASSERT_TRUE(good.draft);
  EXPECT_EQ(good.draft->metadata_set, "adobe");
  for (std::string bad : {std::string("{}"), draft_doc() + "x", draft_with("extra", ""), std::string("")}) {
    auto stored = read_stored_metadata_set_draft(bad);
    EXPECT_TRUE(stored.unreadable()) << bad;
    EXPECT_EQ(stored.draft, std::nullopt) << bad;
  }
  EXPECT_EQ(read_stored_metadata_set_draft("{}").error, "missing field `assetId` at line 1 column 2");
}

TEST(MetadataSetPatch, ValidMembersApplyRejectedOnesAreReturned) {
  MetadataSetDraft d = *json::from_text<MetadataSetDraft>(draft_doc());
  const MetadataSetDraft before = d;
  auto patch = json::parse_json_value(
      R"({"title":"bare string","keywords":[false,["a","b"]],"description":{"value":"x"},)"
      R"("categories":{"auto":true,"value":[]},"mature":{"auto":true,"value":true}})");
  auto rejected = apply_metadata_set_patch_slots(d, *patch);
  EXPECT_EQ(d.title, before.title);
  EXPECT_EQ(d.description, before.description);
  EXPECT_EQ(d.keywords, (ListFieldSlot{false, {"a", "b"}}));
  EXPECT_EQ(d.categories, (ListFieldSlot{true, {}}));
  EXPECT_EQ(d.mature, before.mature);  // not a patch member
  // mature changes nothing and is not listed either, so the list covers failed slots and not
  // ignored members.
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0], (std::pair<std::string, std::string>{
                             "title", "invalid type: string \"bare string\", expected struct FieldSlot"}));
  EXPECT_EQ(rejected[1], (std::pair<std::string, std::string>{"description", "missing field `auto`"}));
  EXPECT_TRUE(apply_metadata_set_patch_slots(d, json::Value(json::Object{})).empty());
}

TEST(EffectiveMetadataSet, AutoSlotsFollowTheAsset) {
  MetadataSetDraft d = *json::from_text<MetadataSetDraft>(draft_doc());
  // The asset's own keywords, k1, must not show up in the result, because the draft's keywords
  // slot is not automatic.
  AssetMetadata m{"a1", "Own title", "Own description", {"k1"}};
  CommonMetadata c;
  c.country = "UA";
  c.categories = {"Nature"};
  // The draft itself holds true for this slot, so a false result shows that the stored value of an
  // automatic slot is not used as a fallback.
  c.ai_generated = std::nullopt;  // a flag without value gives false
  c.editorial = true;
  auto e = effective_metadata_set(d, m, c);
  EXPECT_EQ(e.title.value, "Sunset");                 // own value
  EXPECT_EQ(e.description.value, "Own description");  // follows the asset
  EXPECT_EQ(e.keywords.value, d.keywords.value);
  EXPECT_EQ(e.country.value, "UA");
  EXPECT_EQ(e.categories.value, std::vector<std::string>{"Nature"});
  // The draft stores false here; the true comes from the common metadata, since the slot is
  // automatic.
  EXPECT_TRUE(e.editorial.value);
  EXPECT_FALSE(e.ai_generated.value);
  EXPECT_TRUE(e.render3d.value);
  EXPECT_EQ(e.date_taken.value, std::nullopt);
  EXPECT_EQ(e.extra, d.extra);
  EXPECT_TRUE(e.description.auto_);  // the choice itself stays

  // Without common metadata, automatic slots that draw on it come out empty, and flags come out
  // false.
  auto bare = effective_metadata_set(d, m, std::nullopt);
  EXPECT_EQ(bare.country.value, std::nullopt);
  EXPECT_FALSE(bare.editorial.value);
}

}  // namespace
}  // namespace quillet::models
