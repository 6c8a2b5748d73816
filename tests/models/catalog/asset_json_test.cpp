/*
 * Pins down how an Asset, its files, its enums and ContentTraits are read from and written to
 * JSON, down to the exact key order and error text. Most Asset cases start from one minimal
 * document, which helpers edit by adding, replacing or erasing keys before it is read back.
 * Refused documents go through two readers, one working on a parsed value tree and one on the raw
 * text, and both must give the same message. The few inputs on which the two readers differ have a
 * test of their own.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lib/json/codec.h"
#include "models/catalog/asset.h"

namespace quillet::models {
namespace {

// The fifteen required keys.
constexpr std::string_view kRequired =
    R"({"id":"a1","rootFolder":"/r","parentFolder":"/r/p","fileName":"x.jpg","fullPath":"/r/p/x.jpg",)"
    R"("assetType":"image","fileSize":12,"codec":"","createdAtUtc":"c","modifiedAtUtc":"m",)"
    R"("indexedAtUtc":"i","basenameKey":"/r/p/x","imsMetadataSetNames":[],"imsMarkerCount":0,)"
    R"("imsExternalConflict":false})";

// Parses afresh on each call, so a caller may edit its tree without changing what the next caller
// gets. The constant must stay valid JSON, because the result is dereferenced without a check.
json::Value required_value() { return *json::parse_json_value(kRequired); }

// Reads `doc` both from its value tree and straight from its text: both must
// agree, the text error carrying a position after the same message.
template <class T>
std::string read_error(std::string_view doc) {
  // The document has to be valid JSON even though its content is to be refused: the tree is
  // dereferenced two lines below, and a syntax error would never reach the field checks.
  auto value = json::parse_json_value(doc);
  EXPECT_TRUE(value.ok()) << doc;
  auto from_value = json::from_value<T>(*value);
  auto from_text = json::from_text<T>(doc);
  EXPECT_FALSE(from_value.ok()) << doc;
  EXPECT_FALSE(from_text.ok()) << doc;
  // An unexpected success has no error to read, so the helper stops here; the failed expectations
  // above have already marked the test.
  if (from_value.ok() || from_text.ok()) return {};
  EXPECT_TRUE(from_text.error().starts_with(from_value.error() + " at line 1 column "))
      << from_text.error() << " / " << from_value.error();
  // Returns the message without its position, so the tables of expected errors need no column
  // numbers.
  return from_value.error();
}

// Takes the value as raw JSON text, so a string needs its own quotes: "\"5\"" sets a string and
// "5" a number. A key already in the base document is replaced, which is how required fields get
// bad values.
std::string with(std::string_view key, std::string_view raw_value) {
  json::Value v = required_value();
  v.as_object().insert(std::string(key), *json::parse_json_value(raw_value));
  return json::write_compact(v);
}

// Erases from the tree and writes it out again instead of cutting the text, so the result stays
// well-formed whichever keys go.
std::string without(std::initializer_list<std::string_view> keys) {
  json::Value v = required_value();
  for (auto k : keys) v.as_object().erase(k);
  return json::write_compact(v);
}

TEST(AssetJson, RequiredKeysOnlyReadsAndWritesAllThirty) {
  auto a = json::from_text<Asset>(kRequired);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->asset_type, AssetType::Image);
  // Optional fields whose keys are absent stay unset instead of becoming zero or an empty string.
  EXPECT_FALSE(a->width || a->frame_rate || a->preview_path || a->ims_props_path);
  EXPECT_TRUE(a->files.empty());
  // The exact text fixes both the key order and the rule that unset fields are written as null,
  // not left out. The files list, also absent from the input, comes out as an empty array.
  EXPECT_EQ(json::to_json(*a),
            R"({"id":"a1","rootFolder":"/r","parentFolder":"/r/p","fileName":"x.jpg",)"
            R"("fullPath":"/r/p/x.jpg","assetType":"image","fileSize":12,"width":null,"height":null,)"
            R"("durationMs":null,"frameRate":null,"codec":"","createdAtUtc":"c","capturedAtUtc":null,)"
            R"("modifiedAtUtc":"m","indexedAtUtc":"i","basenameKey":"/r/p/x","previewPath":null,)"
            R"("files":[],"imsPropsPath":null,"imsXmpPath":null,"imstockerAssetId":null,)"
            R"("imstockerSwitchedType":null,"imsPropsModifiedAtUtc":null,"imsPropsHash":null,)"
            R"("imsPropsUpdatedAt":null,"imsMetadataSetNames":[],"imsMarkerCount":0,)"
            R"("imsExternalConflict":false,"imsExternalChangedAt":null})");
  EXPECT_EQ(*json::from_value<Asset>(required_value()), *a);
}

TEST(AssetJson, RefusedObjects) {
  struct Case {
    std::string doc;
    std::string error;
  };
  // With several keys gone, the first field in declared order is named, hence `id` in the first
  // case. A number of the wrong kind is an invalid type, while one of the right kind but out of
  // range is an invalid value: 3000000000 is above the i32 maximum of 2147483647. Even 12.0 is
  // refused for an integer field. A missing "files" key is fine, but an explicit null is not,
  // since the field is a list and not an optional.
  const Case cases[] = {
      {without({"id", "codec", "imsExternalConflict"}), "missing field `id`"},
      {without({"codec"}), "missing field `codec`"},
      {without({"imsMetadataSetNames"}), "missing field `imsMetadataSetNames`"},
      {without({"imsMarkerCount"}), "missing field `imsMarkerCount`"},
      {without({"imsExternalConflict"}), "missing field `imsExternalConflict`"},
      {with("files", "null"), "invalid type: null, expected a sequence"},
      {with("width", "1.5"), "invalid type: floating point `1.5`, expected i32"},
      {with("width", "3000000000"), "invalid value: integer `3000000000`, expected i32"},
      {with("fileSize", "12.0"), "invalid type: floating point `12.0`, expected i64"},
      {with("durationMs", "\"5\""), "invalid type: string \"5\", expected i64"},
      {with("imsMarkerCount", "-1"), "invalid value: integer `-1`, expected usize"},
      {with("imsExternalConflict", "0"), "invalid type: integer `0`, expected a boolean"},
      {with("codec", "null"), "invalid type: null, expected a string"},
      {with("assetType", "\"Video\""),
       "unknown variant `Video`, expected one of `unknown`, `image`, `video`, `vector`"},
      {with("assetType", R"({"video":1})"), "invalid type: integer `1`, expected unit"},
      {with("files", R"([{"assetId":"a","fileName":"f","fullPath":"p","extension":null,)"
                     R"("role":"main","assetType":"image","fileSize":1}])"),
       "invalid type: null, expected a string"},
      {with("files", R"([{"fileName":"f","fullPath":"p","extension":"e","role":"main","assetType":"image"}])"),
       "missing field `assetId`"},
      {with("files", R"([{"assetId":"a","fileName":"f","fullPath":"p","extension":"e","role":"Main",)"
                     R"("assetType":"image","fileSize":1}])"),
       "unknown variant `Main`, expected one of `main`, `preview`, `source`, `release`, `alternate`"},
      {with("files", R"([["a","f","p","e","main","image"]])"),
       "invalid length 6, expected struct AssetFile with 7 elements"},
      {"\"asset\"", "invalid type: string \"asset\", expected struct Asset"},
  };
  // Each document goes through both readers, so one row covers the tree form and the text form.
  for (const Case& c : cases) EXPECT_EQ(read_error<Asset>(c.doc), c.error) << c.doc;
}

TEST(AssetJson, AcceptedValues) {
  // Dimensions and sizes are signed and not range-checked on reading: -1 and -5 come through
  // unchanged.
  auto a = json::from_text<Asset>(with("width", "-1"));
  EXPECT_EQ(a->width, -1);
  a = json::from_text<Asset>(with("fileSize", "-5"));
  EXPECT_EQ(a->file_size, -5);
  a = json::from_text<Asset>(with("frameRate", "30"));
  EXPECT_EQ(a->frame_rate, 30.0);
  // The integer 30 was read into a floating-point field, and is written back with a fraction so
  // that it stays a floating-point number.
  EXPECT_NE(json::to_json(*a).find(R"("frameRate":30.0,)"), std::string::npos);
  // JSON has no spelling for NaN, so it is written as null. The value is therefore lost on a round
  // trip, and would be read back as unset.
  a->frame_rate = std::nan("");
  EXPECT_NE(json::to_json(*a).find(R"("frameRate":null,)"), std::string::npos);
  // null and a missing key are alike for optional fields, previewPath included.
  a = json::from_text<Asset>(with("previewPath", "null"));
  EXPECT_EQ(a->preview_path, std::nullopt);
  a = json::from_text<Asset>(with("imsPropsPath", "\"\""));
  // An empty string is a set value, distinct from null and from a missing key.
  EXPECT_EQ(a->ims_props_path, "");
  // Enum spelled as a single-key object; unknown keys skipped however deep.
  a = json::from_text<Asset>(with("assetType", R"({"video":null})"));
  EXPECT_EQ(a->asset_type, AssetType::Video);
  EXPECT_NE(json::to_json(*a).find(R"("assetType":"video")"), std::string::npos);
  a = json::from_text<Asset>(with("rating", R"({"x":[1,{"y":null}]})"));
  ASSERT_TRUE(a.ok());
  // Skipped keys are not kept anywhere, so reading a document and writing it again drops them.
  EXPECT_EQ(json::to_json(*a).find("rating"), std::string::npos);
  auto b = json::from_value<Asset>(*json::parse_json_value(with("assetType", R"({"unknown":null})")));
  EXPECT_EQ(b->asset_type, AssetType::Unknown);
}

TEST(AssetJson, TextFormOnlyErrors) {
  // Cuts off the closing brace and appends a second "id", because a tree edited through the
  // helpers holds each key once and cannot produce a duplicate.
  std::string dup = std::string(kRequired.substr(0, kRequired.size() - 1)) + R"(,"id":"b"})";
  auto r = json::from_text<Asset>(dup);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("duplicate field `id` at line 1 column ")) << r.error();
  // The value tree keeps the later id.
  EXPECT_EQ(json::from_value<Asset>(*json::parse_json_value(dup))->id, "b");
  // The two readers word this refusal differently, so the case cannot go through read_error, which
  // demands the same message from both.
  r = json::from_text<Asset>(with("assetType", "null"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("expected value at line 1 column ")) << r.error();
  EXPECT_EQ(json::from_value<Asset>(*json::parse_json_value(with("assetType", "null"))).error(),
            "invalid type: null, expected string or map");
}

// Writes a complete asset as a tree and keeps only the values, in key order, which is the order
// the array form expects. A size below thirty cuts off the last fields; a size above it pads with
// default-built values.
json::Value full_array(size_t n) {
  json::Value obj = required_value();
  Asset asset = *json::from_value<Asset>(obj);
  json::Value as_object = json::to_value(asset);
  json::Array arr;
  for (const auto& [k, v] : as_object.as_object()) arr.push_back(v);
  arr.resize(n);
  return json::Value(std::move(arr));
}

TEST(AssetJson, ArrayFormLengths) {
  // Thirty elements read like the object.
  json::Value thirty = full_array(30);
  auto a = json::from_value<Asset>(thirty);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, *json::from_value<Asset>(required_value()));
  EXPECT_EQ(*json::from_text<Asset>(json::write_compact(thirty)), *a);

  // previewPath and files take their defaults, then imsPropsPath is missing.
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {16, 16}, {17, 19}, {18, 19}, {19, 19}, {29, 29}};
  // The reported number is the index of the first element that could not be filled, not always the
  // array's length. With 17 elements, index 17 (previewPath) and 18 (files) fall back to defaults
  // and index 19 (imsPropsPath) fails, so 19 is reported. Other optional fields get no such
  // default here: 29 elements lack only imsExternalChangedAt and are still refused, though the
  // object form may omit it.
  for (auto [n, reported] : cases) {
    std::string doc = json::write_compact(full_array(n));
    EXPECT_EQ(read_error<Asset>(doc),
              "invalid length " + std::to_string(reported) + ", expected struct Asset with 30 elements")
        << n;
  }
  // One element too many is noticed differently: the tree reader knows the full length and reports
  // 31, while the text reader stops after the thirtieth and complains about what follows.
  json::Value longer = full_array(31);
  EXPECT_EQ(json::from_value<Asset>(longer).error(), "invalid length 31, expected fewer elements in array");
  EXPECT_TRUE(json::from_text<Asset>(json::write_compact(longer)).error().starts_with("trailing characters"));
}

TEST(AssetJson, FilesPrettyAndRoundTrip) {
  Asset a = *json::from_text<Asset>(kRequired);
  a.files = {{"a1", "x.eps", "/r/p/x.eps", "eps", AssetFileRole::Main, AssetType::Vector, -1},
             {"a2", "x.jpg", "/r/p/x.jpg", "jpg", AssetFileRole::Preview, AssetType::Image, 7}};
  a.width = 10;
  a.frame_rate = 0.1;
  // The largest 64-bit unsigned value does not fit a signed integer, so this catches a writer or
  // reader that passes the count through a signed type.
  a.ims_marker_count = UINT64_MAX;
  // Quotes, a line break and a non-ASCII letter have to survive escaping, which the round trips
  // below check.
  a.ims_metadata_set_names = {"set \"one\"", "é\n"};
  std::string pretty = json::to_json_pretty(a);
  EXPECT_TRUE(pretty.starts_with("{\n  \"id\": \"a1\",\n  \"rootFolder\": \"/r\",")) << pretty;
  EXPECT_NE(pretty.find("  \"files\": [\n    {\n      \"assetId\": \"a1\",\n"), std::string::npos);
  EXPECT_NE(pretty.find("\"role\": \"preview\""), std::string::npos);
  EXPECT_NE(pretty.find("\"imsMarkerCount\": 18446744073709551615"), std::string::npos);
  EXPECT_TRUE(pretty.ends_with("\n}"));
  EXPECT_EQ(*json::from_text<Asset>(pretty), a);
  EXPECT_EQ(*json::from_text<Asset>(json::to_json(a)), a);
  // A list of assets, as the recovery journal's members.
  auto list = json::from_text<std::vector<Asset>>(json::to_json_pretty(std::vector<Asset>{a, a}));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

TEST(ContentTraitsJson, AllKeysAlwaysWritten) {
  EXPECT_EQ(json::to_json(ContentTraits{}),
            R"({"asIllustration":null,"editorial":null,"mature":null,"aiGenerated":null,)"
            R"("aiGeneratedPeople":null,"render3d":null,"loopedVideo":null,"alphaChannel":null})");
  ContentTraits t;
  // False is an answer and must be written as such; null is left for traits nobody has set.
  t.mature = false;
  t.alpha_channel = true;
  EXPECT_EQ(json::to_json(t),
            R"({"asIllustration":null,"editorial":null,"mature":false,"aiGenerated":null,)"
            R"("aiGeneratedPeople":null,"render3d":null,"loopedVideo":null,"alphaChannel":true})");
}

TEST(AssetEnumNames, SameAsTheJsonNames) {
  const std::pair<AssetType, std::string_view> types[] = {
      {AssetType::Unknown, "unknown"}, {AssetType::Image, "image"},
      {AssetType::Video, "video"},     {AssetType::Vector, "vector"}};
  // The plain name functions and the JSON writer must agree on each value, so a renamed or added
  // enum value has to be changed in both.
  for (auto [type, name] : types) {
    EXPECT_EQ(asset_type_name(type), name);
    EXPECT_EQ(json::to_json(type), "\"" + std::string(name) + "\"");
  }
  const std::pair<AssetFileRole, std::string_view> roles[] = {
      {AssetFileRole::Main, "main"},         {AssetFileRole::Preview, "preview"},
      {AssetFileRole::Source, "source"},     {AssetFileRole::Release, "release"},
      {AssetFileRole::Alternate, "alternate"}};
  for (auto [role, name] : roles) {
    EXPECT_EQ(asset_file_role_name(role), name);
    EXPECT_EQ(json::to_json(role), "\"" + std::string(name) + "\"");
  }
  // A number outside the enum (a corrupt catalog row) still names something.
  EXPECT_EQ(asset_type_name(static_cast<AssetType>(9)), "unknown");
  // Roles have no unknown value, so the fallback is the main role.
  EXPECT_EQ(asset_file_role_name(static_cast<AssetFileRole>(9)), "main");
}

}  // namespace
}  // namespace quillet::models
