// The strip, tag-listing and extra-metadata commands as the front end calls them.

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "file_changes/compound_recovery/compound_test_support.h"
#include "lib/json/write.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// The commands are called in process through the fixture, against a real JPEG tagged by ExifTool
// and entered in the catalog. One test checks the shape and content of a tag listing, the other
// what empty selections and malformed arguments give.
constexpr const char* kPhotoId = "66666666-6666-4666-8666-666666666666";

class MetadataStripCommands : public testing::CommandFixture<file_changes::compound_recovery::testing::CompoundFixture> {};

TEST_F(MetadataStripCommands, ListsTagsOfTheLogicalAssetsFile) {
  EXPECT_EQ(error_of(call("get_all_metadata_tags", R"({"assetId":"no-such-asset"})")), "quillet:assetNotFound");

  const fs::path photo = test::make_jpeg(media_ / "photo.jpg");
  test::exiftool_set(photo, {"-EXIF:Make=Canon", "-XMP:Title=Sea"});
  catalogue(kPhotoId, photo);
  const json::Value listing = ok_value(call("get_all_metadata_tags", std::string(R"({"assetId":")") + kPhotoId + "\"}"));
  ASSERT_TRUE(listing.is_object());
  const json::Object& top = listing.as_object();
  // Exactly two fields are allowed, with totalCount ahead of the groups.
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top.begin()->first, "totalCount");
  std::uint64_t sum = 0;
  bool saw_make = false;
  for (const json::Value& group : listing.find("groups")->as_array()) {
    const std::string& name = group.find("name")->as_string();
    // These groups describe the file or are derived by ExifTool, so they must not be listed as
    // embedded tags.
    EXPECT_TRUE(name != "File" && name != "Composite" && name != "ExifTool") << name;
    for (const json::Value& tag : group.find("tags")->as_array()) {
      // Counted by hand over all groups, to be compared with the reported total.
      ++sum;
      saw_make = saw_make || (tag.find("name")->as_string() == "Make" && tag.find("value")->as_string() == "Canon" &&
                              !tag.find("binary")->as_bool());
    }
  }
  EXPECT_EQ(listing.find("totalCount")->as_u64(), sum);
  EXPECT_TRUE(saw_make) << json::write_compact(listing);
}

TEST_F(MetadataStripCommands, EmptySelectionsAndBadArguments) {
  EXPECT_EQ(json::write_compact(ok_value(call("check_extra_metadata", R"({"assetIds":[]})"))), "{}");
  // Nothing selected is a success with zero counts, not an error.
  EXPECT_EQ(json::write_compact(ok_value(call("strip_other_metadata", R"({"assetIds":[]})"))),
            R"({"successCount":0,"committedIds":[],"errors":[]})");
  // Only the presence of an error is checked for a wrong type and a missing argument, so the
  // wording may change.
  EXPECT_FALSE(error_of(call("strip_other_metadata", R"({"assetIds":"x"})")).empty());
  EXPECT_FALSE(error_of(call("get_all_metadata_tags", R"({})")).empty());
}

}  // namespace
}  // namespace quillet
