// The metadata read commands and the JPEG derivatives as the front end calls them:
// the real program over its standard streams, a catalog filled through the
// repository, files made by the real ffmpeg and ExifTool.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_assets.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "services/services.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/file_mode.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;

// The tests start the built program as a child process, send it JSON requests over standard input
// and mostly compare whole replies as text. The child and the test share one profile directory:
// the test adds assets or reads the stored date through its own Services while the child is
// running. Every test first gets a reply from the child and only then writes to the catalog, and
// ends by closing the input and expecting exit code 0.
constexpr const char* kPhoto = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kPng = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class MetadataCommandsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(media_); }
  // Rows written while the program runs, through the repository as the program would.
  void save(const std::vector<models::Asset>& assets) {
    // A Services object lives only for one call, so the test's hold on the shared catalog ends
    // before the next request is sent.
    Services writer{ProfileLayout(profile_)};
    Status saved = db::save_asset(writer.catalog(), assets);
    ASSERT_TRUE(saved.ok()) << saved.error();
  }
  std::optional<std::string> stored_date(const char* id) {
    Services reader{ProfileLayout(profile_)};
    auto loaded = db::load_assets_with_members(reader.catalog(), {id});
    if (!loaded.ok() || loaded->empty()) return "<none>";
    return loaded->front().captured_at_utc;
  }
  // The arguments are pasted in as JSON, so the caller must pass valid JSON text. Each id is used
  // once per child, because the reply is looked up by it.
  std::string call(Child& q, int id, const std::string& cmd, const std::string& args) {
    q.send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
    return q.reply_to(id);
  }

  // Must stay above profile_ and media_: members are initialised in order of declaration, and both
  // paths are built from this one.
  test::TempDir dir_;
  fs::path profile_ = dir_ / "profile";
  fs::path media_ = dir_ / "media";
};

TEST_F(MetadataCommandsEndToEnd, ReadStoresTheDateAndASecondImportReadsNothing) {
  const fs::path photo = test::make_jpeg(media_ / "photo.jpg");
  test::exiftool_set(photo, {"-EXIF:DateTimeOriginal=2023:07:14 18:03:11", "-XMP-dc:Title=Pier"});
  // DateTimeOriginal carries no time zone. Fixing TZ to UTC makes 18:03:11 come out as
  // 18:03:11+00:00 on every machine.
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile_.string()}, {"TZ", "UTC"}});
  ASSERT_TRUE(q.started());
  // An id that is not in the catalog gives an error here, while the import below passes over the
  // same id silently.
  EXPECT_EQ(call(q, 1, "read_file_metadata", R"({"assetId":"nope"})"),
            R"({"id":1,"err":"quillet:assetNotInCatalog"})");
  save({db::testing::asset_at(kPhoto, media_.string(), photo.string())});

  EXPECT_EQ(call(q, 2, "read_file_metadata", std::string(R"({"assetId":")") + kPhoto + "\"}"),
            R"({"id":2,"ok":{"title":"Pier","description":"","keywords":[],"capturedAtUtc":"2023-07-14T18:03:11+00:00"}})");
  // Reading alone already stores the capture date in the catalog, before any import.
  EXPECT_EQ(stored_date(kPhoto), "2023-07-14T18:03:11+00:00");

  const std::string ids = std::string(R"({"assetIds":[")") + kPhoto + R"(","nope"]})";
  // Two ids are sent but one is processed: "nope" appears neither in the count nor in the errors.
  EXPECT_EQ(call(q, 3, "import_file_metadata", ids),
            std::string(R"({"id":3,"ok":{"processedCount":1,"importedCount":1,"errors":[],"capturedDates":{")") +
                kPhoto + R"(":"2023-07-14T18:03:11+00:00"}}})");
  EXPECT_TRUE(fs::exists(media_ / "photo.quillet"));
  // The same request now finds nothing to do, so both counts are 0 and no dates are returned.
  EXPECT_EQ(call(q, 4, "import_file_metadata", ids),
            R"({"id":4,"ok":{"processedCount":0,"importedCount":0,"errors":[],"capturedDates":{}}})");

  EXPECT_EQ(call(q, 5, "get_compound_member_state", ids),
            std::string(R"({"id":5,"ok":[{"assetId":")") + kPhoto +
                R"(","memberCount":1,"divergentMembers":[],"source":"photo.jpg"}]})");
  // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(call(q, 6, "read_metadata_to_drafts", R"({"assetIds":"x"})").rfind(
                R"({"id":6,"err":"invalid args `assetIds` for command `read_metadata_to_drafts`: )", 0),
            0u);
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

TEST_F(MetadataCommandsEndToEnd, JpegFromPngCreatedSkippedOverwritten) {
  const fs::path png = media_ / "photo.PNG";
  // Format and codec are given explicitly, so the content is PNG without relying on the upper-case
  // extension.
  test::run_ok("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=blue:s=32x32", "-frames:v", "1",
                          "-f", "image2", "-c:v", "png", png.string()});
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile_.string()}});
  ASSERT_TRUE(q.started());
  // With no assets the unknown mode "x" is not rejected; the answer is just empty.
  EXPECT_EQ(call(q, 1, "create_jpeg_derivatives", R"({"request":{"assetIds":[],"mode":"x","overwrite":false}})"),
            R"({"id":1,"ok":{"items":[],"createdCount":0,"overwrittenCount":0,"skippedCount":0,"failedCount":0}})");
  save({db::testing::asset_at(kPng, media_.string(), png.string())});

  const std::string jpg = (media_ / "photo.jpg").string();
  // Builds the expected entry for the one asset, so the three calls below differ only in the
  // action and the counts.
  auto item = [&](const char* action) {
    return std::string(R"({"assetId":")") + kPng + R"(","fileName":"photo.PNG","outputPath":")" + jpg +
           R"(","action":")" + action + R"(","error":null})";
  };
  EXPECT_EQ(call(q, 2, "create_jpeg_derivatives",
                 std::string(R"({"request":{"assetIds":[")") + kPng + R"("],"mode":"png","overwrite":false}})"),
            R"({"id":2,"ok":{"items":[)" + item("created") +
                R"(],"createdCount":1,"overwrittenCount":0,"skippedCount":0,"failedCount":0}})");
  // The positional form has to fill every place up to the last, hence the two nulls that the named
  // form leaves out. The JPEG from the previous call exists and overwrite is false, so it is
  // skipped.
  EXPECT_EQ(call(q, 3, "create_jpeg_derivatives",
                 std::string(R"({"request":[[")") + kPng + R"("],"png",null,null,false]})"),
            R"({"id":3,"ok":{"items":[)" + item("skipped") +
                R"(],"createdCount":0,"overwrittenCount":0,"skippedCount":1,"failedCount":0}})");
  EXPECT_EQ(call(q, 4, "create_jpeg_derivatives",
                 std::string(R"({"request":{"assetIds":[")") + kPng + R"("],"mode":"png","overwrite":true}})"),
            R"({"id":4,"ok":{"items":[)" + item("overwritten") +
                R"(],"createdCount":0,"overwrittenCount":1,"skippedCount":0,"failedCount":0}})");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(media_)) left.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted; upper-case "P" comes before "j". The
  // exact list also shows that no temporary file stays behind.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"photo.PNG", "photo.jpg"}));
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// A JPEG made from a picture or a video sits beside it and shows it: it is never
// readable by more users than its source, and never executable.
TEST_F(MetadataCommandsEndToEnd, AJpegDerivativeIsNoMoreReadableThanItsSource) {
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile_.string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(call(q, 1, "list_metadata_drafts", "{}"), R"({"id":1,"ok":[]})");
  struct Case {
    const char* mode;
    mode_t source;
    mode_t derivative;
  };
  int request = 2;
  // The 0755 case is the one where the modes differ: read and write bits carry over, execute bits
  // are dropped, giving 0644.
  for (const Case& c : {Case{"png", 0600, 0600}, Case{"png", 0640, 0640}, Case{"png", 0755, 0644},
                        Case{"video", 0640, 0640}}) {
    // The mode is printed in decimal here, so 0640 appears as 416.
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.source));
    const bool video = std::string_view(c.mode) == "video";
    const fs::path source = media_ / ("p" + std::to_string(request) + (video ? ".mp4" : ".png"));
    if (video) {
      test::make_mp4(source);
    } else {
      test::run_ok("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=blue:s=32x32", "-frames:v",
                              "1", "-f", "image2", "-c:v", "png", source.string()});
    }
    // Set after the file is made, so the mode does not depend on the umask of the test run.
    fs::permissions(source, static_cast<fs::perms>(c.source));
    // The request number fills the last digit of the id, which works for one digit only; the four
    // cases use 2 to 5. It also keeps the file names apart.
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(request);
    save({db::testing::asset_at(id, media_.string(), source.string(),
                                video ? models::AssetType::Video : models::AssetType::Image)});
    // The number is raised only here, after the file name and the id were built from it, so all
    // three agree within one round.
    const std::string reply =
        call(q, request++, "create_jpeg_derivatives",
             R"({"request":{"assetIds":[")" + id + R"("],"mode":")" + c.mode + R"(","overwrite":false}})");
    EXPECT_NE(reply.find(R"("createdCount":1)"), std::string::npos) << reply;
    // replace_extension changes the path in place, so it is applied to a copy.
    const mode_t made = test::file_mode(fs::path(source).replace_extension(".jpg"));
    EXPECT_EQ(made, c.derivative) << std::oct << made;
  }
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
