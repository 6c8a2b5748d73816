/*
 * Checks the listing of a file's metadata tags and the count of those the program does not manage
 * itself. A pure rule decides from the tag key and the kind of file whether a tag is extra, and a
 * second pure function turns JSON values into display text. The fixture tests then run ExifTool on
 * generated files, or small scripts in its place to produce failures, and look at the groups,
 * values, counts and error codes that come out.
 */
#include "metadata/metadata_files/all_tags.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "media/exiftool/exiftool_fixtures.h"
#include "lib/json/parse.h"

namespace quillet::metadata::metadata_files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ExtraMetadataRule, DecidesByGroupKeyAndKindOfFile) {
  // Only the path's extension can matter here, since neither file exists. The upper-case one must
  // still be taken as an image.
  const auto image = managed_tag_keys("/m/a.JPG");
  const auto video = managed_tag_keys("/m/a.mp4");
  // The video flag picks the key set for the lookup, so the same key may appear twice with
  // different answers: IPTC:Keywords is managed in an image but extra in a video.
  struct Case {
    const char* key;
    bool video;
    bool extra;
  } cases[] = {
      {"SourceFile", false, false},
      {"EXIF:Make", false, true},
      {"XMP:Rating", false, true},
      {"XMP:Title", false, false},
      {"IPTC:Keywords", false, false},
      {"PNG:Title", false, false},     // cleared in every image, so managed
      {"XMP:Headline", false, false},
      {"EXIF:DateTimeOriginal", false, false},
      {"EXIF:UserComment", false, false},
      {"EXIF:XResolution", false, false},
      {"XMP:XMPToolkit", false, false},
      {"IPTC:ApplicationRecordVersion", false, false},
      {"File:Comment", false, false},
      {"Composite:ImageSize", false, false},
      {"JFIF:JFIFVersion", false, false},
      {"EXIF:FlashpixVersion", false, true},
      {"Filesystem:Thing", false, true},  // a group name only begins like an ignored one
      {"QuickTime:Keywords", true, false},
      {"QuickTime:Description", true, false},
      {"QuickTime:Title", true, true},
      {"QuickTime:Duration", true, false},
      {"QuickTime:GPSCoordinates", true, true},
      {"XMP:Title", true, false},
      {"IPTC:Keywords", true, true},  // a video record never writes IPTC
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_extra_metadata_tag(c.key, c.video ? video : image), c.extra) << c.key << (c.video ? " (video)" : "");
}

TEST(ExtraMetadataRule, DisplayTextOfEveryJsonKind) {
  // Arrays are joined with a comma and a space at every depth, and null adds an empty text:
  // [1,["x",null],{"k":2}] becomes 1, then x and nothing, then the object. Objects stay compact
  // JSON with their keys in the given order, b before a.
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", ""},
      {"true", "true"},
      {"12.5", "12.5"},
      {"-3", "-3"},
      {"\"a b\"", "a b"},
      {"[\"a\",\"b\"]", "a, b"},
      {"[1,[\"x\",null],{\"k\":2}]", "1, x, , {\"k\":2}"},
      {"{\"b\":[1,2],\"a\":\"z\"}", "{\"b\":[1,2],\"a\":\"z\"}"},
  };
  for (const Case& c : cases) {
    auto value = json::parse_json_value(c.json);
    ASSERT_TRUE(value.ok()) << c.json;
    EXPECT_EQ(json_value_to_display_text(*value), c.text) << c.json;
  }
}

// Uses the installed ExifTool; the error tests pass their own tool context instead of this one.
class AllTags : public ::testing::Test {
 protected:
  TempDir dir;
  ToolSearchContext tools = test::real_tools();
};

TEST_F(AllTags, ListsGroupsInOrderWithoutFileDescribingGroups) {
  const fs::path jpg = test::make_jpeg(dir / "a.jpg");
  const fs::path thumb = test::make_jpeg(dir / "thumb.jpg");
  // The "<=" form makes ExifTool read the value from a file, which embeds the second JPEG as a
  // binary tag.
  test::exiftool_set(jpg, {"-EXIF:Make=Canon", "-XMP:Rating=3", "-XMP:Subject=sea", "-XMP:Subject=sky",
                           "-ThumbnailImage<=" + thumb.string()});
  auto listing = read_all_metadata_tags(tools, test::asset("a", jpg), std::stop_token());
  ASSERT_TRUE(listing.ok()) << listing.error();

  std::uint64_t sum = 0;
  std::vector<std::string> names;
  // These pointers refer to tags inside the listing, so it must stay alive and unchanged until the
  // last check.
  const models::MetadataTag* make = nullptr;
  const models::MetadataTag* subject = nullptr;
  const models::MetadataTag* thumbnail = nullptr;
  for (const models::MetadataTagGroup& g : listing->groups) {
    names.push_back(g.name);
    sum += g.tags.size();
    for (const models::MetadataTag& t : g.tags) {
      if (g.name == "EXIF" && t.name == "Make") make = &t;
      if (g.name == "XMP" && t.name == "Subject") subject = &t;
      if (t.name == "ThumbnailImage") thumbnail = &t;
      if (t.name != "ThumbnailImage") {
        EXPECT_FALSE(t.binary) << g.name << ":" << t.name;
      }
    }
  }
  // The total counts tags across all groups, not groups.
  EXPECT_EQ(listing->total_count, sum);
  for (const char* hidden : {"File", "Composite", "ExifTool", "System"})
    EXPECT_EQ(std::count(names.begin(), names.end(), hidden), 0) << hidden;
  // Each group once.
  std::vector<std::string> sorted = names;
  // std::unique only drops equal neighbours, so the names are sorted first; it returns the end
  // exactly when no name occurs twice.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  ASSERT_NE(make, nullptr) << ::testing::PrintToString(names);
  EXPECT_EQ(make->value, "Canon");
  ASSERT_NE(subject, nullptr);
  // A tag with several values arrives as an array and is shown as one joined text.
  EXPECT_EQ(subject->value, "sea, sky");
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_TRUE(thumbnail->binary);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(thumbnail->value.rfind("(Binary data ", 0), 0u) << thumbnail->value;
}

TEST_F(AllTags, ListingErrors) {
  // The JPEG is never created in this test: without a tool the call fails first, and the scripts
  // below do not look at their arguments.
  EXPECT_EQ(read_all_metadata_tags(test::tools_without_exiftool(), test::asset("a", dir / "a.jpg"), std::stop_token()).error(),
            "quillet:exiftoolMissing");
  // A run that prints no JSON and fails gives ExifTool's own message; one that
  // prints an empty array is no listing.
  const fs::path failing = test::write_script(dir / "fail-exiftool", "echo 'Error: boom' >&2; exit 1");
  EXPECT_EQ(read_all_metadata_tags(test::tools_with_exiftool(failing), test::asset("a", dir / "a.jpg"), std::stop_token()).error(),
            "Error: boom");
  const fs::path empty = test::write_script(dir / "empty-exiftool", "echo '[]'");
  // Valid JSON without a record gives the bare code, whereas unparsable text, tested next, gives
  // the code followed by "|" and more text.
  EXPECT_EQ(read_all_metadata_tags(test::tools_with_exiftool(empty), test::asset("a", dir / "a.jpg"), std::stop_token()).error(),
            "quillet:exiftoolJson");
  const fs::path garbage = test::write_script(dir / "garbage-exiftool", "echo 'not json'");
  EXPECT_EQ(read_all_metadata_tags(test::tools_with_exiftool(garbage), test::asset("a", dir / "a.jpg"), std::stop_token())
                .error()
                .rfind("quillet:exiftoolJson|", 0),
            0u);
}

TEST_F(AllTags, CountsExtraTagsPerAssetInOneRun) {
  const fs::path managed_only = test::make_jpeg(dir / "clean.jpg");
  // All four tags belong to the managed set of an image, so the count is 0 and not a missing
  // entry.
  test::exiftool_set(managed_only, {"-XMP:Title=T", "-IPTC:Keywords=k", "-XMP:Subject=k", "-EXIF:XResolution=300"});
  const fs::path foreign = test::make_jpeg(dir / "foreign.jpg");
  test::exiftool_set(foreign, {"-XMP:Title=T", "-EXIF:Make=Canon", "-XMP:Rating=3"});
  const fs::path video = test::make_mp4(dir / "clip.mp4");
  test::exiftool_set(video, {"-QuickTime:Title=QT", "-XMP:Title=T"});
  const fs::path unreadable = dir / "gone.jpg";
  // ExifTool prints these bare, as numbers past the range of doubles: one file's
  // texts fail no count.
  const fs::path numeric = test::make_jpeg(dir / "numeric.jpg");
  test::exiftool_set(numeric, {"-XMP:Title=1e400", "-EXIF:Make=-2.5E+999"});

  auto counts = find_extra_metadata_tags(
      tools, {test::asset("c", managed_only), test::asset("f", foreign), test::asset("v", video),
              test::asset("u", unreadable), test::asset("n", numeric)}, std::stop_token());
  ASSERT_TRUE(counts.ok()) << counts.error();
  // f has Make and Rating; v has only the QuickTime title, as XMP:Title is managed; n has Make.
  // The missing file u gets no entry at all, which differs from a count of 0 and does not fail the
  // others.
  EXPECT_EQ(*counts, (models::ExtraMetadataCounts{{"c", 0}, {"f", 2}, {"v", 1}, {"n", 1}}));

  // Nothing selected: no ExifTool needed.
  auto none = find_extra_metadata_tags(test::tools_without_exiftool(), {}, std::stop_token());
  // Success here, although the context has no ExifTool, shows that an empty selection returns
  // before the tool is looked up.
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quillet::metadata::metadata_files
