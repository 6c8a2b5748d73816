/*
 * Exercises preview creation, source loading, cache pruning, background prefetch and path access,
 * mostly against real files in temporary folders. The creation tests save asset rows through a
 * repository fixture, ask for a preview by asset id and size, then decode the file that comes
 * back. Pruning is driven by file sizes and back-dated modification times. The prefetch tests hold
 * a worker inside its callback with promises, so the waiting list can be read at a known moment;
 * there the order of signal, replace, stop and release matters.
 */
#include "media/inspector_preview/inspector_preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <future>
#include <set>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "media/media_test_support.h"

namespace quillet::media::inspector_preview {
namespace {

using db::testing::ok;
using media::test::decode_ok;
using media::test::filled;
using media::test::px;
using media::test::set_px;
using media::test::write_file;
namespace fs = std::filesystem;

constexpr const char* kPhoto = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kVideo = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kPreview = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Sets access and modification time back together. The ASSERT leaves only this helper, so a caller
// carries on after a failure here.
void age(const fs::path& path, std::time_t seconds_ago) {
  const std::time_t t = std::time(nullptr) - seconds_ago;
  struct utimbuf times{t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

class InspectorPreviewTest : public db::testing::RepositoryFixture {
 protected:
  // An error and a successful result without a preview both come back as an empty string, but only
  // the error fails the test. Tests that must tell them apart call create_inspector_preview
  // directly.
  std::string make(const char* id, std::uint32_t bucket) {
    auto r = create_inspector_preview(services(), id, bucket);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && r->has_value() ? **r : std::string();
  }
  // Only a path; each test creates the folder before writing into it.
  fs::path media_ = dir_ / "media";
};

TEST(InspectorSizeBucket, ThreeBuckets) {
  // Both sides of each edge: a size equal to a bucket stays in it, one pixel more moves up, and
  // anything above 2048 is capped there.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1024},    {1024, 1024}, {1025, 1600},
                                                           {1600, 1600}, {1601, 2048}, {100000, 2048}};
  for (auto [requested, bucket] : cases) EXPECT_EQ(inspector_size_bucket(requested), bucket) << requested;
}

TEST_F(InspectorPreviewTest, LargeJpegReusedThenRemadeWhenChangedOrDamaged) {
  fs::create_directories(media_);
  const fs::path photo = media_ / "big.jpg";
  ASSERT_TRUE(media::save_jpeg_image(filled(6000, 4000, {40, 90, 160}), photo, 80).ok());
  ok(db::save_asset(pool(), {media::test::asset_record(kPhoto, photo, models::AssetType::Image)}));

  const std::string path = make(kPhoto, 1600);
  EXPECT_EQ(fs::path(path).parent_path(), dir_ / "cache" / "thumbnails" / "inspector-1600");
  const media::Raster preview = decode_ok(path);
  EXPECT_EQ(preview.width, 1600u);
  // 4000 * 1600 / 6000 = 1066.67, rounded to 1067.
  EXPECT_EQ(preview.height, 1067u);

  // Reused: the same file, its time moved to now.
  age(path, 3600);
  struct stat before {};
  ::stat(path.c_str(), &before);
  EXPECT_EQ(make(kPhoto, 1600), path);
  struct stat after {};
  ::stat(path.c_str(), &after);
  // The path alone would also match a preview remade under the same name; an unchanged inode shows
  // that the file was not swapped for a new one.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The time was set back 3600 seconds, so a touch to now moves it by about that much; 3000 leaves
  // slack.
  EXPECT_GT(after.st_mtime, before.st_mtime + 3000);

  // A damaged file is made again under the same name.
  media::test::write_file(path, "0123456789");
  EXPECT_EQ(make(kPhoto, 1600), path);
  EXPECT_EQ(decode_ok(path).width, 1600u);

  // A changed source gets a new name and the old variant goes.
  ASSERT_TRUE(media::save_jpeg_image(filled(1200, 800, {1, 2, 3}), photo, 80).ok());
  // The photo was overwritten in place and its row not saved again, so the change has to be
  // noticed from the file itself.
  const std::string changed = make(kPhoto, 2048);
  EXPECT_EQ(decode_ok(changed).width, 1200u);  // never enlarged
  // Asks for the first bucket again, because a 2048 preview would differ from the old path by its
  // folder alone.
  const std::string at_1600 = make(kPhoto, 1600);
  EXPECT_NE(at_1600, path);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(InspectorPreviewTest, VideoPreviewPictureTransparencyAndErrors) {
  fs::create_directories(media_);
  const fs::path video = media_ / "clip.mp4";
  // Shares folder and stem with clip.mp4, while lonely.mp4 has no such picture. The width of 300
  // later shows that the video's preview came from here.
  const fs::path picture = media_ / "clip.jpg";
  const fs::path lonely = media_ / "lonely.mp4";
  const fs::path png = media_ / "clear.png";
  write_file(video, "video bytes");
  write_file(lonely, "video bytes");
  ASSERT_TRUE(media::save_jpeg_image(filled(300, 200, {200, 200, 0}), picture, 90).ok());
  // One opaque pixel on a clear ground. At 40x40 the image is below every bucket, so it isn't
  // scaled and single pixels can be compared exactly.
  media::Raster clear = filled(40, 40, {0, 0, 0, 0});
  set_px(clear, 20, 20, {10, 200, 10, 255});
  ASSERT_TRUE(media::save_png_image(clear, png).ok());
  ok(db::save_asset(pool(), {media::test::asset_record(kVideo, video, models::AssetType::Video),
                             media::test::asset_record(kPreview, picture, models::AssetType::Image),
                             media::test::asset_record(kPhoto, png, models::AssetType::Image)}));

  const std::string from_picture = make(kVideo, 1024);
  ASSERT_FALSE(from_picture.empty());
  EXPECT_EQ(decode_ok(from_picture).width, 300u);
  const std::string transparent = make(kPhoto, 1024);
  // JPEG has no alpha channel, so transparency needs a PNG preview.
  ASSERT_EQ(fs::path(transparent).extension(), ".png");
  const media::Raster kept = decode_ok(transparent);
  EXPECT_EQ(px(kept, 0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(px(kept, 20, 20), (std::vector<int>{10, 200, 10, 255}));

  const char* lonely_id = "5a2f4d0c-6b1e-4c3f-9a8b-7d6e5f4a3b2c";
  ok(db::save_asset(pool(), {media::test::asset_record(lonely_id, lonely, models::AssetType::Video)}));
  // A video with nothing to show is a success holding no value, not an error.
  auto none = create_inspector_preview(services(), lonely_id, 1024);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  EXPECT_EQ(create_inspector_preview(services(), "9b2e1c3d-0000-4000-8000-000000000000", 1024).error(),
            "quillet:assetNotInCatalog");
  fs::remove(png);
  // The row still exists but its file is gone. Bucket 2048 was not requested before, so the
  // preview made at 1024 is not the one asked for.
  EXPECT_EQ(create_inspector_preview(services(), kPhoto, 2048).error(), "quillet:fileMissing");
}

TEST(InspectorSourceImage, HugeFileOfZerosNamedJpgFailsWithoutBeingReadWhole) {
  media::test::TempDir dir;
  const fs::path zeros = dir / "zeros.jpg";
  write_file(zeros, "");
  // The shift is done in 64 bits because 3 << 30 is 3221225472, too large for a 32-bit int.
  media::test::extend_sparse(zeros, std::uint64_t{3} << 30);
  const std::uint64_t before = media::test::bytes_read_so_far();
  auto loaded = load_inspector_source_image(zeros, 1024);
  // Compares the counter's growth with 1 MiB, so a load that read all 3 GiB and only then failed
  // would be caught.
  EXPECT_LT(media::test::bytes_read_so_far() - before, std::uint64_t{1} << 20);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(coded_error_code(loaded.error()), "imageDecode");
}

TEST(InspectorPreviewPruning, OldestGoUntilTheTargetTemporariesStay) {
  media::test::TempDir dir;
  const fs::path thumbs = dir / "thumbnails";
  constexpr std::uint64_t kMiB = 1 << 20;
  // Sparse files: the sizes count, the disk stays empty.
  std::vector<fs::path> files;
  // Runs on across the folders while i restarts, so ages fall from 10000 to 9200 seconds. The
  // three oldest all lie in inspector-1024, which shows one budget shared by the folders.
  int n = 0;
  for (const char* folder : {"inspector-1024", "inspector-1600", "inspector-2048"}) {
    fs::create_directories(thumbs / folder);
    for (int i = 0; i < 3; ++i, ++n) {
      const fs::path f = thumbs / folder / ("a" + std::to_string(n) + ".0123456789abcdef.jpg");
      write_file(f, "");
      fs::resize_file(f, 50 * kMiB);
      // Must follow the write and the resize, since both set the modification time to now.
      age(f, 10000 - n * 100);  // a0 oldest
      files.push_back(f);
    }
  }
  // Older than every preview, so it would go first if it were a candidate. Were its 50 MiB
  // counted, getting down to 300 MiB would take a fourth file.
  const fs::path temporary = thumbs / "inspector-1600" / "a.0000.tmp.jpg";
  write_file(temporary, "");
  fs::resize_file(temporary, 50 * kMiB);
  age(temporary, 20000);

  prune_inspector_preview_cache(thumbs);  // 450 MiB down to 300 MiB: the three oldest go
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fs::exists(files[i]), i >= 3) << i;
  EXPECT_TRUE(fs::exists(temporary));
  prune_inspector_preview_cache(thumbs);  // under the budget: nothing more
  EXPECT_TRUE(fs::exists(files[3]));
}

TEST(InspectorPrefetch, OnlyTheFirstFourWaitAndANewCallReplacesThem) {
  InspectorPreviewService service;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> calls{0};
  std::vector<PreviewKey> made;
  std::mutex made_mu;
  auto make = [&](const PreviewKey& key) {
    // Only the first call signals and blocks; a second set_value on the same promise would throw.
    if (calls++ == 0) {
      started.set_value();
      released.wait();
    }
    std::lock_guard lock(made_mu);
    made.push_back(key);
  };
  std::vector<PreviewKey> ten;
  for (int i = 0; i < 10; ++i) ten.emplace_back("id" + std::to_string(i), 1600);
  service.replace_pending({ten.begin(), ten.begin() + 4}, make);
  // Without this wait id0 might still be in the list when pending() is read.
  started.get_future().wait();  // id0 is being made; id1..id3 wait
  EXPECT_EQ(service.pending(), (std::vector<PreviewKey>{ten[1], ten[2], ten[3]}));
  // Drops id1 to id3, while id0, already under way, is still finished.
  service.replace_pending({ten[8], ten[9]}, make);
  release.set_value();
  for (int i = 0; i < 500 && calls < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(made_mu);
  EXPECT_EQ(made, (std::vector<PreviewKey>{ten[0], ten[8], ten[9]}));
}

TEST(InspectorPrefetch, AStopEndsTheWorkerAfterItsPreviewAndNoneStartsAfter) {
  InspectorPreviewService service;
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<int> calls{0};
  auto make = [&](const PreviewKey&) {
    if (calls++ == 0) {
      started.set_value();
      // get_future may be called once per promise, which the first-call check ensures.
      release.get_future().wait();
    }
  };
  service.replace_pending({{"a", 1024}, {"b", 1024}}, make);
  started.get_future().wait();
  // Comes before the release, or the worker could go on to "b" first. It must also return while
  // the worker is still blocked.
  service.request_stop();
  release.set_value();
  service.stop();
  EXPECT_EQ(calls, 1) << "the preview under way ends; the one waiting is not made";
  EXPECT_EQ(service.pending(), (std::vector<PreviewKey>{{"b", 1024}}));
  // After a stop the list is still replaced, "b" giving way to "c", but nothing works through it.
  service.replace_pending({{"c", 1024}}, make);
  service.stop();
  EXPECT_EQ(calls, 1) << "no worker after the stop";
  EXPECT_EQ(service.pending(), (std::vector<PreviewKey>{{"c", 1024}}));
}

TEST(InspectorPrefetch, SamePairIsMadeByOneThreadAtATime) {
  InspectorPreviewService service;
  const PreviewKey key{"a", 1024};
  service.claim(key);
  // launch::async forces a real thread; a deferred task would report deferred instead of timeout.
  auto second = std::async(std::launch::async, [&] {
    service.claim(key);
    service.release(key);
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Would hang here if claims were held per id instead of per id and bucket.
  service.claim(PreviewKey{"a", 1600});  // another bucket is free
  service.release(key);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(PreviewAccess, FoldersAndEverythingBelow) {
  PreviewAccessScope scope;
  scope.allow_directory("/p/cache/thumbnails");
  EXPECT_TRUE(scope.allows("/p/cache/thumbnails/256/a.jpg"));
  EXPECT_TRUE(scope.allows("/p/cache/thumbnails"));
  // A plain string prefix test would let this sibling folder through; the match has to end at a
  // path separator.
  EXPECT_FALSE(scope.allows("/p/cache/thumbnails-other/a.jpg"));
  // Starts with the allowed folder but resolves to /p/cache/secret.txt, outside it.
  EXPECT_FALSE(scope.allows("/p/cache/thumbnails/../secret.txt"));
}

}  // namespace
}  // namespace quillet::media::inspector_preview
