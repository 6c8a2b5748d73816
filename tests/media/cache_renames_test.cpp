// The media caches (thumbnails, inspector previews, AI proxies) rename each finished
// file into place through the service context's file-I/O seam, with the replace
// grade: a stand-in given in the options sees that rename and nothing else of the
// cache folder.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "media/inspector_preview/inspector_preview.h"
#include "media/media_test_support.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "media/thumbnail_lanes.h"
#include "support/recording_file_io.h"
#include "support/wait.h"

namespace quillet::media {
namespace {

using db::testing::ok;
using media::test::filled;
namespace fs = std::filesystem;

constexpr const char* kCachedId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class CacheRenamesTest : public db::testing::RecordingSeam<db::testing::RepositoryFixture> {
 protected:
  // The recorded steps whose path lies in `folder`.
  std::vector<::quillet::test::FileStep> steps_in(const fs::path& folder) const {
    return io_->steps_in(folder);
  }

  fs::path media_ = dir_ / "media";
  fs::path thumbnails_ = dir_ / "cache" / "thumbnails";
};

TEST_F(CacheRenamesTest, ThumbnailPreviewAndProxyRenameIntoPlaceThroughTheContextsSeam) {
  fs::create_directories(media_);
  const fs::path photo = media_ / "photo.jpg";
  ASSERT_TRUE(save_jpeg_image(filled(600, 400, {40, 90, 160}), photo, 85).ok());
  const models::Asset asset = media::test::asset_record(kCachedId, photo, models::AssetType::Image);
  ok(db::save_asset(pool(), {asset}));

  struct Case {
    std::string writer;
    fs::path folder;
    // Makes the cache file; the path it reports.
    std::function<Result<fs::path>()> make;
  } cases[] = {
      {"thumbnail", thumbnails_ / "128",
       [&]() -> Result<fs::path> {
         services().part<ThumbnailScheduler>().enqueue_thumbnail_requests(1, {asset}, 128);
         // The lane's last step puts the thumbnail under its final name (a
         // temporary one has ".tmp." in it).
         fs::path placed;
         const bool made = ::quillet::test::wait_until([&] {
           std::error_code ec;
           for (fs::directory_iterator it(thumbnails_ / "128", ec); !ec && it != fs::directory_iterator();
                it.increment(ec))
             if (it->path().filename().native().find(".tmp.") == std::string::npos) placed = it->path();
           return !placed.empty();
         });
         if (!made) return fail(std::string("no thumbnail was made"));
         return placed;
       }},
      {"inspector preview", thumbnails_ / "inspector-1024",
       [&]() -> Result<fs::path> {
         const auto made = QTRY(inspector_preview::create_inspector_preview(services(), kCachedId, 1024));
         if (!made) return fail(std::string("no preview"));
         return fs::path(*made);
       }},
      {"AI proxy", dir_ / "cache" / "automation-proxies",
       [&]() -> Result<fs::path> {
         const auto made = QTRY(proxy_store::create_ai_media_proxy(services(), asset, {}));
         return fs::path(made.proxy.proxy_path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    io_->clear();
    const Result<fs::path> made = c.make();
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->parent_path(), c.folder);
    EXPECT_TRUE(fs::is_regular_file(*made));
    EXPECT_EQ(steps_in(c.folder), (std::vector<::quillet::test::FileStep>{{"rename", *made, Durability::replace}}));
  }
}

// A rename the file system refuses keeps the text it had: thumbnailSave with the
// system's error, and the finished temporary file is not taken for the preview.
TEST(CacheRenameFailure, ARefusedPreviewRenameIsThumbnailSaveWithTheSystemsText) {
  ::quillet::test::TempDir dir;
  const fs::path temporary = dir / "p.tmp.jpg";
  const fs::path final_path = dir / "p.jpg";
  media::test::write_file(temporary, "x");
  fs::create_directories(final_path / "inside");
  ::quillet::test::RecordingFileIo io;
  const Status refused = inspector_preview::publish_inspector_preview(io, temporary, final_path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), coded_error_io(err::thumbnailSave, EISDIR));
  EXPECT_EQ(io.steps(), (std::vector<::quillet::test::FileStep>{{"rename", final_path, Durability::replace}}));
  EXPECT_TRUE(fs::is_directory(final_path / "inside"));
}

}  // namespace
}  // namespace quillet::media
