/*
 * Covers the way from a thumbnail request to a finished picture in two halves. The scheduler tests
 * look only at sizes, lane counts and queue contents, with no lane running. The render tests call
 * the job directly on the test's thread with real files and the real ffmpeg, and follow its three
 * results: a path, success without a path, or an error text.
 */
#include "media/thumbnail_lanes.h"

#include <gtest/gtest.h>

#include "media/media_test_support.h"

namespace quillet::media {
namespace {

using namespace test;

constexpr const char* kLaneAssetId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(ThumbnailSizes, BucketsAndImageLanes) {
  // Both sides of each limit: a size is rounded up to the next bucket, and whatever exceeds 512
  // stays at 512.
  const std::pair<std::uint32_t, std::uint32_t> buckets[] = {{0, 128},   {128, 128}, {129, 256},
                                                             {256, 256}, {257, 512}, {100000, 512}};
  for (auto [requested, bucket] : buckets) EXPECT_EQ(thumbnail_size_bucket(requested), bucket) << requested;
  // The counts fit half the processors, rounded down and held between 2 and 6: 11 gives 5, 1 is
  // raised to 2, 16 is lowered to 6. An unknown processor count gives 4.
  const std::pair<std::optional<unsigned>, std::size_t> lanes[] = {
      {std::nullopt, 4}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {8, 4}, {11, 5}, {12, 6}, {16, 6}};
  for (auto [processors, count] : lanes) EXPECT_EQ(image_lane_count(processors), count);
}

TEST(ThumbnailRequests, GenerationsDuplicatesAndUnsafeIds) {
  TempDir dir;
  const fs::path photo = dir / "a.jpg";
  write_file(photo, "x");
  ThumbnailScheduler scheduler;  // no lanes: the queues stay as the requests leave them
  const models::Asset a = asset_record(kLaneAssetId, photo, models::AssetType::Image);
  const models::Asset b = asset_record(kOtherId, photo, models::AssetType::Image);
  // Of four assets one is queued: the repeat of a, the id with path parts and the Unknown asset
  // without a preview are all dropped.
  scheduler.enqueue_thumbnail_requests(7, {a, a, asset_record("../../x", photo, models::AssetType::Image),
                                           asset_record(kOtherId, dir / "u.bin", models::AssetType::Unknown)},
                                       200);
  EXPECT_EQ(scheduler.pending(), (std::set<std::string>{kLaneAssetId}));
  EXPECT_EQ(scheduler.queued(), 1u);
  scheduler.enqueue_thumbnail_requests(5, {b}, 200);  // stale
  EXPECT_EQ(scheduler.pending(), (std::set<std::string>{kLaneAssetId}));
  scheduler.enqueue_thumbnail_requests(7, {b}, 200);  // the same generation replaces
  EXPECT_EQ(scheduler.pending(), (std::set<std::string>{kOtherId}));
  EXPECT_EQ(scheduler.queued(), 1u);
}

// The context points to limit_ and io_, so both must outlive the render call; as fixture members
// they do.
class RenderJob : public ::testing::Test {
 protected:
  ThumbnailOutcome render(const models::Asset& asset, std::uint32_t size) {
    ThumbnailRenderContext context{dir_ / "thumbs", tool_path("ffmpeg"), &limit_,
                                   process_tool_search_context(read_program_environment()), &io_};
    // The fingerprint is taken anew on each call, so a source changed between two renders leads to
    // another key.
    return render_thumbnail_job(context, ThumbnailJob{asset, thumbnail_source_fingerprint(asset), size}, {});
  }
  TempDir dir_;
  FfmpegLimit limit_;
  RealFileIo io_;
};

TEST_F(RenderJob, ClipShorterThanTheSeekStillGetsAThumbnail) {
  const fs::path clip = dir_ / "short.mp4";
  // 0.4 s at 10 frames a second is four frames. The 320x240 picture scaled to a width of 128 has a
  // height of 240 * 128 / 320 = 96.
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=0.4", "-pix_fmt", "yuv420p",
               clip.native()});
  auto outcome = render(asset_record(kLaneAssetId, clip, models::AssetType::Video), 128);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_TRUE(outcome->has_value());
  const Raster picture = decode_ok(**outcome);
  EXPECT_EQ(picture.width, 128u);
  EXPECT_EQ(picture.height, 96u);
}

TEST_F(RenderJob, CacheHitAndNewVariantReplacesTheOld) {
  const fs::path photo = dir_ / "p.jpg";
  ASSERT_TRUE(save_jpeg_image(filled(600, 300, {200, 10, 10}), photo, 90).ok());
  const models::Asset asset = asset_record(kLaneAssetId, photo, models::AssetType::Image);
  auto first = render(asset, 256);
  ASSERT_TRUE(first.ok() && first->has_value()) << (first.ok() ? "" : first.error());
  // The same path alone would not prove a cache hit; an unchanged write time shows that the file
  // was not written again.
  const auto written = fs::last_write_time(**first);
  auto again = render(asset, 256);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fs::last_write_time(**again), written);

  ASSERT_TRUE(save_jpeg_image(filled(300, 600, {10, 10, 200}), photo, 90).ok());
  auto changed = render(asset, 256);
  ASSERT_TRUE(changed.ok() && changed->has_value());
  EXPECT_NE(*changed, *first);
  EXPECT_FALSE(fs::exists(**first));
  // The photo is now upright, 300x600, so the longer side, its height, is what the 256 limits.
  EXPECT_EQ(decode_ok(**changed).height, 256u);

  // A missing source and an unknown asset without preview.
  EXPECT_EQ(render(asset_record(kLaneAssetId, dir_ / "gone.jpg", models::AssetType::Image), 256).error(), "quillet:fileMissing");
  // Nothing to render is no error: the result is a success that holds no path.
  auto nothing = render(asset_record(kLaneAssetId, photo, models::AssetType::Unknown), 256);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
}

TEST_F(RenderJob, HugeFileOfZerosNamedJpgFailsWithoutBeingReadWhole) {
  const fs::path zeros = dir_ / "zeros.jpg";
  write_file(zeros, "");
  // The 64-bit type is needed because 3 << 30 does not fit a 32-bit int.
  extend_sparse(zeros, std::uint64_t{3} << 30);
  const std::uint64_t before = bytes_read_so_far();
  auto outcome = render(asset_record(kLaneAssetId, zeros, models::AssetType::Image), 256);
  // Counted with the ffmpeg run that still follows the decoder's failure.
  EXPECT_LT(bytes_read_so_far() - before, std::uint64_t{64} << 20);
  ASSERT_FALSE(outcome.ok());
  // When both attempts fail, the text keeps the decoder's message and adds the one from FFmpeg
  // after it.
  EXPECT_NE(outcome.error().find("Not a JPEG file"), std::string::npos) << outcome.error();
  EXPECT_NE(outcome.error().find("; FFmpeg: "), std::string::npos) << outcome.error();
}

}  // namespace
}  // namespace quillet::media
