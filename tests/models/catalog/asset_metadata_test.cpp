/*
 * Checks which JSON shapes the metadata types accept and what they write. AssetMetadata and
 * CommonMetadataDraft are read from value trees, as objects or as positional arrays, while
 * CommonMetadata is only written. Objects may leave out optional keys, but arrays must have their
 * full length. Expected messages are compared whole, so a change in their wording shows up here.
 */
#include "models/catalog/asset_metadata.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet::models {
namespace {

// Covers the value tree only, not the text reader. The document must parse, as the tree is
// dereferenced unchecked; a read that succeeds by mistake is recorded as a failure and gives an
// empty string.
template <class T>
std::string value_error(std::string_view doc) {
  auto r = json::from_value<T>(*json::parse_json_value(doc));
  EXPECT_FALSE(r.ok()) << doc;
  return r.ok() ? std::string() : r.error();
}

TEST(AssetMetadataJson, FormsAndRefusals) {
  auto m = json::from_value<AssetMetadata>(
      *json::parse_json_value(R"({"assetId":"a","title":"T","description":"","keywords":[],"x":{"y":1}})"));
  ASSERT_TRUE(m.ok());
  // The unknown key "x" is gone after reading, so it does not come back when the record is
  // written.
  EXPECT_EQ(json::to_json(*m), R"({"assetId":"a","title":"T","description":"","keywords":[]})");
  EXPECT_TRUE(json::to_json_pretty(*m).starts_with("{\n  \"assetId\": \"a\",\n"));
  EXPECT_EQ(*json::from_value<AssetMetadata>(*json::parse_json_value(R"(["a","T","",[]])")), *m);

  // All four fields are required. Arrays that are too long and too short get different messages:
  // five elements name no struct, three do.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"assetId":"a","title":"T","description":""})", "missing field `keywords`"},
      {R"(["a","T","",[],1])", "invalid length 5, expected fewer elements in array"},
      {R"(["a","T",""])", "invalid length 3, expected struct AssetMetadata with 4 elements"},
      {R"({"assetId":"a","title":"T","description":"","keywords":["k",null]})",
       "invalid type: null, expected a string"},
  };
  for (const auto& [doc, error] : cases) EXPECT_EQ(value_error<AssetMetadata>(doc), error);
  // Elements of one list may mix the array and object forms. The first is fine, the second lacks
  // several keys, and its first missing one becomes the error of the whole list, without an index.
  auto list = json::from_value<std::vector<AssetMetadata>>(
      *json::parse_json_value(R"([["a","T","",[]],{"assetId":"b"}])"));
  EXPECT_EQ(list.error(), "missing field `title`");
}

TEST(CommonMetadataDraftJson, FormsAndRefusals) {
  // Only the id and the categories are required; the remaining fields may be left out.
  auto d = json::from_value<CommonMetadataDraft>(*json::parse_json_value(R"({"assetId":"a","categories":[]})"));
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->country || d->mature || d->alpha_channel || d->date_taken);
  d = json::from_value<CommonMetadataDraft>(
      *json::parse_json_value(R"({"assetId":"a","categories":["c"],"mature":null,"editorial":false})"));
  // An explicit null reads as unset, while false stays a set value.
  EXPECT_EQ(d->mature, std::nullopt);
  EXPECT_EQ(d->editorial, false);

  // The eleven-element array lacks only the last field, dateTaken. That field is optional in an
  // object, yet the array is refused.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"country":"UA"})", "missing field `assetId`"},
      {R"({"assetId":"a"})", "missing field `categories`"},
      {R"({"assetId":"a","categories":[],"mature":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"assetId":"a","categories":[],"country":1})", "invalid type: integer `1`, expected a string"},
      {R"(["a",null,null,null,null,null,null,null,null,null,[]])",
       "invalid length 11, expected struct CommonMetadataDraft with 12 elements"},
  };
  for (const auto& [doc, error] : cases) EXPECT_EQ(value_error<CommonMetadataDraft>(doc), error);
  auto arr = json::from_value<CommonMetadataDraft>(
      *json::parse_json_value(R"(["a","UA",true,null,null,null,null,null,null,null,["x"],"2024"])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->mature, true);
  EXPECT_EQ(arr->date_taken, "2024");
}

TEST(CommonMetadataJson, WrittenWithEveryKey) {
  CommonMetadata c;
  c.editorial = false;
  // This field holds JSON as plain text, so it is written as an escaped string and not as a nested
  // object.
  c.raw_json = R"({"country":null})";
  EXPECT_EQ(json::to_json(c),
            R"({"country":null,"mature":null,"editorial":false,"aiGenerated":null,)"
            R"("aiGeneratedPeople":null,"loopedVideo":null,"alphaChannel":null,"render3d":null,)"
            R"("asIllustration":null,"categories":[],"releases":[],"release":null,"dateTaken":null,)"
            R"("rawJson":"{\"country\":null}"})");
  // Releases are free-form values written as they stand, so an object and a bare string can share
  // the list. The single release is a typed record whose unset fields appear as null.
  c.releases = {*json::parse_json_value(R"({"assetId":"r1","b":[1,2.5]})"), json::Value("loose")};
  c.release = ReleaseDetails{};
  c.release->model_first_name = "Ann";
  std::string out = json::to_json(c);
  EXPECT_NE(out.find(R"("releases":[{"assetId":"r1","b":[1,2.5]},"loose"],"release":{"releaseType":null,)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("modelFirstName":"Ann")"), std::string::npos);
}

}  // namespace
}  // namespace quillet::models
