// Inspector previews over the bridge, for assets saved in the program's catalog.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "db/repository/assets/asset_rows.h"
#include "media/media_test_support.h"
#include "services/services.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {
namespace {

using namespace media::test;
using testing::Child;

// Runs the real program on a temporary profile, adds a photo and a video to its catalog from the
// test process, then asks for previews over the bridge. The steps build on each other: the first
// request renders the photo's preview, and the second must answer with that same file. A video
// without a preview gives null, and a prefetch is simply acknowledged.
constexpr const char* kInspectedPhoto = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kVideo = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(InspectorPreviewEndToEnd, CataloguedPhotoAndVideoWithoutPreview) {
  TempDir dir;
  const fs::path profile = dir / "profile";
  const fs::path photo = dir / "media" / "big.jpg";
  const fs::path video = dir / "media" / "clip.mp4";
  fs::create_directories(photo.parent_path());
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc2=size=6000x4000", "-frames:v", "1", "-q:v", "4", photo.native()});
  write_file(video, "video");

  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  // The answer shows the program is up before the test opens the same profile itself.
  q.send(R"({"id":1,"cmd":"thumbnail_cache_stats"})");
  EXPECT_EQ(q.reply_to(1), R"({"id":1,"ok":{"files":0,"bytes":0}})");
  {
    Services writer{ProfileLayout(profile)};
    Status saved = db::save_asset(writer.catalog(), {asset_record(kInspectedPhoto, photo, models::AssetType::Image),
                                                     asset_record(kVideo, video, models::AssetType::Video)});
    ASSERT_TRUE(saved.ok()) << saved.error();
  }

  // The request without its opening id, so the same text can be sent under two ids.
  const std::string request =
      std::string(R"("cmd":"inspector_preview","args":{"assetId":")") + kInspectedPhoto + R"(","requestedSize":1600}})";
  q.send(R"({"id":2,)" + request);
  const std::string first = q.reply_to(2);
  const std::string folder = (profile / "cache" / "thumbnails" / "inspector-1600").string();
  ASSERT_EQ(first.rfind(R"({"id":2,"ok":")" + folder + "/" + kInspectedPhoto + ".", 0), 0u) << first;
  // The first colon followed by a quote stands before the path, as the id is a bare number. The 4
  // taken off is that pair plus the closing quote and brace.
  const std::string path = first.substr(first.find(":\"") + 2, first.size() - first.find(":\"") - 4);
  const media::Raster preview = decode_ok(path);
  EXPECT_EQ(preview.width, 1600u);
  // 4000 * 1600 / 6000 is 1066.67, rounded to 1067.
  EXPECT_EQ(preview.height, 1067u);

  // Dates the file to January 1970, so the recent time checked below can only come from the
  // repeated request.
  struct utimbuf old_times{1'000'000, 1'000'000};
  ASSERT_EQ(::utime(path.c_str(), &old_times), 0);
  q.send(R"({"id":3,)" + request);
  EXPECT_EQ(q.reply_to(3), R"({"id":3,"ok":")" + path + "\"}");
  EXPECT_GT(fs::last_write_time(path), fs::file_time_type::clock::now() - std::chrono::minutes(5));

  q.send(std::string(R"({"id":4,"cmd":"inspector_preview","args":{"assetId":")") + kVideo +
         R"(","requestedSize":1600}})");
  EXPECT_EQ(q.reply_to(4), R"({"id":4,"ok":null})");
  q.send(std::string(R"({"id":5,"cmd":"prefetch_inspector_previews","args":{"assetIds":[")") + kInspectedPhoto +
         R"("],"requestedSize":900}})");
  EXPECT_EQ(q.reply_to(5), R"({"id":5,"ok":null})");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
