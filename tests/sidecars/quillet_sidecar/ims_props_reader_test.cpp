/*
 * Reads .ims-props files into documents and pins down how each loose value is interpreted, which
 * failures are reported and how a catalogued asset's file is looked up. Most tests write a text to
 * one path in a temporary folder and compare the parsed fields, often beside the raw text kept
 * with them. Unusable values inside a valid file give absent fields, whereas a file that cannot be
 * parsed gives an error naming its path. The catalogue lookup turns such an error into a warning.
 */
#include "sidecars/quillet_sidecar/ims_props_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/errors.h"
#include "lib/fnv1a.h"
#include "lib/json/parse.h"
#include "support/temp_dir.h"

namespace quillet::sidecars::quillet_sidecar {
namespace {

namespace fs = std::filesystem;
using models::CommonMetadata;
using models::ImsMarker;
using models::ImsPropsDocument;

// The first part of an assetId, in front of the colon and the account.
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

class ImsPropsReader : public ::testing::Test {
 protected:
  // The document read from a file holding `text`.
  Result<ImsPropsDocument> read(const std::string& text) {
    // Every read overwrites the same file, so one test can go through several documents in turn.
    test::write_text(path_, text);
    return read_ims_props(path_);
  }
  // Declared before path_, whose initializer uses it; members are built in order of declaration.
  test::TempDir dir_;
  fs::path path_ = dir_ / "photo.ims-props";
};

TEST_F(ImsPropsReader, ValueRulesOfTheGeneralSet) {
  const std::string text = R"({"assetId":")" + std::string(kUuid) +
                           R"(:acc: x ","props":{"":{"keywords":"sky, sea; ;sun,","mature":"TRUE","editorial":" 1",)"
                           R"("aiGenerated":1.0,"render3d":2}}})";
  Result<ImsPropsDocument> doc = read(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->imstocker_asset_id, std::string(kUuid) + ":acc: x ");
  // The account is what follows the last colon, trimmed: ":acc: x " gives "x", not "acc". The full
  // id above keeps its trailing space.
  EXPECT_EQ(doc->account_id, "x");
  EXPECT_EQ(doc->metadata_set_names, std::vector<std::string>{""});
  std::optional<models::AssetMetadata> general = models::ims_props_general_metadata(*doc, "a1");
  ASSERT_TRUE(general.has_value());
  EXPECT_EQ(general->keywords, (std::vector<std::string>{"sky", "sea", "sun"}));
  EXPECT_EQ(general->asset_id, "a1");
  EXPECT_EQ(general->title, "");
  ASSERT_TRUE(doc->common_metadata.has_value());
  const CommonMetadata& c = *doc->common_metadata;
  EXPECT_EQ(c.mature, true);
  EXPECT_EQ(c.render3d, true);
  // A string with a leading space and the float 1.0 are no booleans, though the integer 2 is. They
  // leave the field unset, not false.
  EXPECT_EQ(c.editorial, std::nullopt);
  EXPECT_EQ(c.ai_generated, std::nullopt);
  // The set's own text is kept as written, so 1.0 and the untidy keywords survive even where their
  // parsed values do not.
  EXPECT_EQ(c.raw_json, R"({"keywords":"sky, sea; ;sun,","mature":"TRUE","editorial":" 1","aiGenerated":1.0,"render3d":2})");
  EXPECT_EQ(doc->raw_json, text);
  // The hash covers the text of the whole file, not just the general set.
  EXPECT_EQ(doc->content_hash, fnv1a_64_hex(text));
  EXPECT_EQ(doc->path, path_.string());
  EXPECT_TRUE(doc->root.is_object());
}

TEST_F(ImsPropsReader, FileLevelFailures) {
  const std::string shown = path_.string();
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions are part of the message. Byte offsets start at 0, so the broken sequence after
  // {"a":" is at byte 6. Columns start at 1, so the brace after the trailing comma is column 8,
  // while empty input reports column 0. A byte order mark is not skipped, and valid JSON that is
  // no object has an error code of its own.
  const Case cases[] = {
      {"{\"a\":\"\xC3(\"}", coded_error(err::imsPropsNotUtf8, shown + ": invalid UTF-8 sequence at byte 6")},
      {"[]", coded_error(err::imsPropsRootObject, shown)},
      {"\"text\"", coded_error(err::imsPropsRootObject, shown)},
      {"", coded_error(err::imsPropsInvalidJson, shown + ": EOF while parsing a value at line 1 column 0")},
      {"\xEF\xBB\xBF{}", coded_error(err::imsPropsInvalidJson, shown + ": expected value at line 1 column 1")},
      {"{\"a\":1,}", coded_error(err::imsPropsInvalidJson, shown + ": trailing comma at line 1 column 8")},
  };
  for (const Case& c : cases) {
    Result<ImsPropsDocument> doc = read(c.text);
    // A text that is wrongly accepted shows up as "<ok>", without asking a successful result for
    // its error.
    EXPECT_EQ(doc.ok() ? "<ok>" : doc.error(), c.error) << c.text;
  }
  Result<ImsPropsDocument> missing = read_ims_props(dir_ / "absent.ims-props");
  // A file that cannot be opened gives the path and the system's message, with no error code in
  // front.
  EXPECT_EQ(missing.error(), (dir_ / "absent.ims-props").string() + ": No such file or directory (os error 2)");
}

TEST_F(ImsPropsReader, Layout) {
  // Sets from `metadataSets` when `props` is no object; the general entry is a string.
  Result<ImsPropsDocument> doc = read(
      R"({"props":[1],"metadataSets":{"shutterstock":{"title":"S"},"":"general?"},"markers":{"name":"m"},)"
      R"("assetId":"abc:","switchedType":true,"updatedAt":5})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  // Names are listed in file order, and the general set is listed even though its value is
  // unusable.
  EXPECT_EQ(doc->metadata_set_names, (std::vector<std::string>{"shutterstock", ""}));
  EXPECT_FALSE(doc->common_metadata.has_value());
  EXPECT_FALSE(models::ims_props_general_metadata(*doc, "a").has_value());
  // The markers are a single object here, not an array, so none are read.
  EXPECT_TRUE(doc->markers.empty());
  EXPECT_EQ(doc->account_id, std::nullopt);  // nothing after the colon
  // A boolean and a number are turned into text instead of being dropped.
  EXPECT_EQ(doc->switched_type, "true");
  EXPECT_EQ(doc->updated_at, "5");

  // An empty object is a valid document with nothing in it.
  doc = read("{}");
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->metadata_set_names.empty() && doc->markers.empty());
  EXPECT_FALSE(doc->common_metadata || doc->imstocker_asset_id || doc->account_id);

  // Markers: blank names, strings and non-objects are skipped; the rest keep their raw text.
  doc = read(R"({"assetId":"a:b:c: d","markers":[{"name":"  "},"x",{"name":"up","subject":7,"data":{"k":[1]},)"
             R"("updatedAt":"t","accountLabel":"L"},{"name":"  spaced","at":"2024"}]})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->account_id, "d");
  // Two of the five entries remain. The subject 7 becomes "7" and a missing data is null. The
  // updatedAt does not stand in for "at"; like accountLabel, it survives only in the raw text.
  // Leading spaces in a name are kept.
  EXPECT_EQ(doc->markers,
            (std::vector<ImsMarker>{
                {"up", "7", std::nullopt, *json::parse_json_value(R"({"k":[1]})"), std::nullopt,
                 R"({"name":"up","subject":7,"data":{"k":[1]},"updatedAt":"t","accountLabel":"L"})"},
                {"  spaced", std::nullopt, "2024", nullptr, std::nullopt, R"({"name":"  spaced","at":"2024"})"}}));
}

TEST_F(ImsPropsReader, CommonMetadataOfTheGeneralSet) {
  Result<ImsPropsDocument> doc = read(
      R"({"props":{"adobestock":{"fictionalModels":true},"pond5":{"looped":"true"},)"
      R"("":{"country":"NO","categories":["a",null,""],"releases":[{"assetId":"r"},3],"dateTaken":" 2024",)"
      R"("modelFirstName":"Kari","releaseType":1,"alphaChannel":true,"asIllustration":"false"}}})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  const CommonMetadata& c = *doc->common_metadata;
  EXPECT_EQ(c.country, "NO");
  // The null is dropped, but the empty string counts as a category.
  EXPECT_EQ(c.categories, (std::vector<std::string>{"a", ""}));
  // Releases are kept as raw JSON values, so even the bare 3 stays.
  EXPECT_EQ(c.releases, (std::vector<json::Value>{*json::parse_json_value(R"({"assetId":"r"})"), json::Value(3)}));
  EXPECT_EQ(c.date_taken, " 2024");
  // The release part exists because release fields such as modelFirstName are present; the last
  // document below has none and gets no release part.
  ASSERT_TRUE(c.release.has_value());
  EXPECT_EQ(c.release->model_first_name, "Kari");
  EXPECT_EQ(c.release->release_type, "1");
  EXPECT_EQ(c.release->shoot_date, std::nullopt);
  // This value comes from the adobestock set, not from the general one.
  EXPECT_EQ(c.ai_generated_people, true);
  EXPECT_EQ(c.looped_video, std::nullopt);  // a string is not a boolean here
  // A true alphaChannel in the general set gives no value, while asIllustration is read there and
  // accepts the string "false".
  EXPECT_EQ(c.alpha_channel, std::nullopt);
  EXPECT_EQ(c.as_illustration, false);

  doc = read(R"({"props":{"":{"dateTaken":"   ","releases":{}}}})");
  ASSERT_TRUE(doc.ok());
  // Only a date that is entirely blank is dropped; " 2024" above kept its space.
  EXPECT_EQ(doc->common_metadata->date_taken, std::nullopt);
  EXPECT_TRUE(doc->common_metadata->releases.empty());
  EXPECT_EQ(doc->common_metadata->release, std::nullopt);
}

TEST_F(ImsPropsReader, ModificationTimeWithNanoseconds) {
  test::write_text(path_, "{}");
  // The first entry is the access time, left alone by UTIME_OMIT. The second is the modification
  // time: 1,700,000,000 seconds is 22:13:20 UTC on 14 November 2023, and the nanoseconds must
  // appear in full.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_EQ(read_ims_props(path_)->modified_at_utc, "2023-11-14T22:13:20.123456789Z");
}

TEST_F(ImsPropsReader, CataloguedFile) {
  models::Asset asset;
  asset.id = "a1";
  asset.file_name = "photo.jpg";
  // Shows in one string which asset was passed and whether metadata was found for it.
  auto describe = [](const models::Asset& a, const std::optional<models::AssetMetadata>& m) {
    return a.id + ":" + (m ? m->title : std::string("<none>"));
  };
  EXPECT_EQ(read_catalogued_ims_props_metadata(asset, true, describe).entries, "a1:<none>");

  // Set while the file does not exist yet, so the first lookup meets a catalogued path with
  // nothing behind it.
  asset.ims_props_path = path_.string();
  auto missing = read_catalogued_ims_props_metadata(asset, true, describe);
  EXPECT_EQ(missing.warnings, std::vector<std::string>{"photo.jpg: catalogued .ims-props is missing: " + path_.string()});

  test::write_text(path_, "[]");
  // The reader's coded error is kept whole, behind the asset's file name.
  EXPECT_EQ(read_catalogued_ims_props(asset, true).warnings,
            std::vector<std::string>{"photo.jpg: cannot read .ims-props: " +
                                     coded_error(err::imsPropsRootObject, path_.string())});

  test::write_text(path_, R"({"props":{"":{"title":"T","dateTaken":"2024"}}})");
  auto found = read_catalogued_ims_props_metadata(asset, true, describe);
  EXPECT_EQ(found.entries, "a1:T");
  // The date is returned beside the entries, since the callback receives only the general
  // metadata.
  EXPECT_EQ(found.date_taken, "2024");
  EXPECT_TRUE(found.warnings.empty());
  // With the flag off, the readable file on disk is not used, and the entry is the same as for an
  // asset without a path.
  EXPECT_EQ(read_catalogued_ims_props_metadata(asset, false, describe).entries, "a1:<none>");
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar
