/*
 * Runs prepare_ai_media_proxy and keyword_still_video_args on generated media and checks the size
 * of the still, the ffmpeg arguments and the error texts. Photos are rasters saved as PNG, the
 * clip is rendered by the real ffmpeg, and a shell script takes ffmpeg's place where a chosen
 * output is needed. Each test has its own temporary folder and FfmpegLimit.
 */
#include "media/keyword_stills.h"

#include <gtest/gtest.h>

#include "media/media_test_support.h"

namespace quillet::media {
namespace {

using namespace test;

models::Asset asset_of(const fs::path& file, models::AssetType type, std::optional<std::int64_t> duration = {}) {
  models::Asset a = asset_record("a", file, type);
  a.duration_ms = duration;
  return a;
}

// The tools found through the given ffmpeg, everything else as usual.
ToolSearchContext with_ffmpeg(const fs::path& ffmpeg) {
  // Only the lookup of variables is replaced: the ffmpeg variable gives this path and every other
  // name reads as unset. The path is captured by value because the lambda outlives the argument.
  ToolSearchContext tools = process_tool_search_context(read_program_environment());
  tools.get_env = [ffmpeg](const std::string& name) -> std::optional<std::string> {
    if (name == kFfmpegPathVar) return ffmpeg.string();
    return std::nullopt;
  };
  return tools;
}

TEST(KeywordStills, PhotosAreReducedTo512AndSmallOnesKept) {
  TempDir dir;
  FfmpegLimit limit;
  const ToolSearchContext tools = process_tool_search_context(read_program_environment());
  // The longer side decides: 800 to 512 is a factor of 0.64, and 600 * 0.64 = 384. 300 x 200
  // already fits and must not be enlarged.
  const std::pair<PixelSize, PixelSize> cases[] = {{{800, 600}, {512, 384}}, {{300, 200}, {300, 200}}};
  for (auto [in, out] : cases) {
    const fs::path photo = dir / "photo.png";
    ASSERT_TRUE(save_png_image(filled(in.width, in.height, {10, 20, 30}), photo).ok());
    // Both rounds write the same still.jpg, so the second passes only if the first still is
    // replaced.
    ASSERT_TRUE(prepare_ai_media_proxy(limit, tools, asset_of(photo, models::AssetType::Image), dir / "still.jpg", {})
                    .ok());
    const Raster still = decode_ok(dir / "still.jpg");
    EXPECT_EQ((PixelSize{still.width, still.height}), out);
  }
}

TEST(KeywordStills, VideoSeeksToTheMiddleAndReportsTheLastErrorLine) {
  // Argument 2 is the seek time in seconds, half the duration: 10000 ms gives 5.000. An unknown
  // duration seeks to the start, and 12345 ms, half of which is 6.1725 s, must come out as 6.173,
  // not 6.172.
  EXPECT_EQ(keyword_still_video_args("/v.mp4", "/o.jpg", 10000)[2], "5.000");
  EXPECT_EQ(keyword_still_video_args("/v.mp4", "/o.jpg", std::nullopt)[2], "0.000");
  EXPECT_EQ(keyword_still_video_args("/v.mp4", "/o.jpg", 12345)[2], "6.173");
  // The commas inside min() are escaped because ffmpeg reads a bare comma as the end of a filter.
  EXPECT_EQ(keyword_still_video_args("/v.mp4", "/o.jpg", 0)[8],
            "scale=w=min(512\\,iw):h=min(512\\,ih):force_original_aspect_ratio=decrease");

  TempDir dir;
  FfmpegLimit limit;
  const fs::path clip = dir / "clip.mp4";
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=10:duration=1", "-pix_fmt", "yuv420p",
               clip.native()});
  const ToolSearchContext real = with_ffmpeg(tool_path("ffmpeg"));
  ASSERT_TRUE(prepare_ai_media_proxy(limit, real, asset_of(clip, models::AssetType::Video, 1000), dir / "mid.jpg", {})
                  .ok());
  const Raster still = decode_ok(dir / "mid.jpg");
  // 1280 to 512 is a factor of 0.4, and 720 * 0.4 = 288.
  EXPECT_EQ(still.width, 512u);
  EXPECT_EQ(still.height, 288u);

  // Exit 0 without a picture (a seek past the end, say).
  const fs::path fake = write_script(dir / "bin" / "ffmpeg", "printf 'first\\n  Output file is empty  \\n' >&2\nexit 0");
  // The script exits 0 but writes no none.jpg, so the status alone must not count as success. The
  // error keeps only the last line of stderr, with its padding trimmed.
  EXPECT_EQ(prepare_ai_media_proxy(limit, with_ffmpeg(fake), asset_of(clip, models::AssetType::Video),
                                   dir / "none.jpg", {})
                .error(),
            "automation.ffmpeg_failed: Output file is empty");
  std::stop_source stop;
  // The stop comes before the call, so even a good clip and a working ffmpeg must end in the
  // cancel text.
  stop.request_stop();
  EXPECT_EQ(prepare_ai_media_proxy(limit, real, asset_of(clip, models::AssetType::Video), dir / "x.jpg",
                                   stop.get_token())
                .error(),
            "quillet:automationPreparationCancelled");
}

TEST(KeywordStills, UnknownAndUnreadableInputs) {
  TempDir dir;
  FfmpegLimit limit;
  const ToolSearchContext tools = process_tool_search_context(read_program_environment());
  write_file(dir / "out.jpg", "untouched");
  // x.bin is never created, so the error has to come from the type and not from reading the file.
  // The output file must keep its old content.
  EXPECT_EQ(prepare_ai_media_proxy(limit, tools, asset_of(dir / "x.bin", models::AssetType::Unknown),
                                   dir / "out.jpg", {})
                .error(),
            "automation.unknown_media_type");
  EXPECT_EQ(read_file(dir / "out.jpg"), "untouched");
  write_file(dir / "bad.jpg", "not a picture");
  // rfind from position 0 returns 0 only when the text starts with this prefix; the decoder's
  // detail after it is left open.
  EXPECT_EQ(prepare_ai_media_proxy(limit, tools, asset_of(dir / "bad.jpg", models::AssetType::Image),
                                   dir / "out.jpg", {})
                .error()
                .rfind("automation.image_decode: quillet:", 0),
            0u);
}

}  // namespace
}  // namespace quillet::media
