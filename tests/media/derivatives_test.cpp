#include "media/derivatives.h"

#include <gtest/gtest.h>

#include "lib/errors.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"

namespace quillet::media {
namespace {

using namespace test;

models::Asset asset_at(const fs::path& path, std::optional<std::int32_t> w = std::nullopt,
                       std::optional<std::int32_t> h = std::nullopt) {
  models::Asset a;
  a.full_path = path.native();
  a.width = w;
  a.height = h;
  return a;
}

std::string eps_with_box(int w, int h) {
  return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + std::to_string(w) + " " + std::to_string(h) +
         "\n0 0 1 setrgbcolor 0 0 " + std::to_string(w) + " " + std::to_string(h) + " rectfill\nshowpage\n";
}

TEST(JpegFromPng, ExtensionAndContentRules) {
  TempDir dir;
  ASSERT_TRUE(save_png_image(filled(10, 6, {0, 0, 0, 0}), dir / "SRC.PNG").ok());
  ASSERT_TRUE(jpeg_derivative_from_png(dir / "SRC.PNG", dir / "out.jpg").ok());
  Raster out = decode_ok(dir / "out.jpg");
  EXPECT_EQ((PixelSize{out.width, out.height}), (PixelSize{10, 6}));
  EXPECT_TRUE(near_px(px(out, 5, 3), {255, 255, 255}, 1));

  ASSERT_TRUE(save_jpeg_image(filled(4, 4, {1, 1, 1}), dir / "photo.jpg", 90).ok());
  EXPECT_EQ(jpeg_derivative_from_png(dir / "photo.jpg", dir / "x.jpg").error(), "JPEG creation requires a PNG source");
  fs::copy_file(dir / "photo.jpg", dir / "photo.png");
  EXPECT_EQ(coded_error_code(jpeg_derivative_from_png(dir / "photo.png", dir / "x.jpg").error()), "imageDecode");
  EXPECT_EQ(coded_error_code(jpeg_derivative_from_png(dir / "gone.png", dir / "x.jpg").error()), "imageOpen");
}

TEST(EpsDerivative, PlanFromCatalogSizeOrBox) {
  struct Case {
    std::optional<std::int32_t> w, h;
    double bw, bh;
    PixelSize target;
    double dpi;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, 595, 842, {2479, 3508}, 3508.0 * 72 / 842},
           {std::nullopt, std::nullopt, 2000, 1000, {6000, 3000}, 216.0},
           {1000, 500, 2000, 1000, {1000, 500}, 36.0},
           {1000, std::nullopt, 20, 10, {83, 42}, 298.8},  // half a catalog size is none
           {0, 500, 1, 1, {4, 4}, 288.0},
           {20, 10, 100000, 50000, {20, 10}, 24.0},       // raised to 24 dpi
           {60000, 30000, 10, 5, {6000, 3000}, 1200.0},  // limited to 1200 dpi
       }) {
    const EpsDerivativePlan plan = plan_eps_derivative(c.w, c.h, c.bw, c.bh);
    EXPECT_EQ(plan.target, c.target) << c.bw << "x" << c.bh;
    EXPECT_NEAR(plan.dpi, c.dpi, 0.01) << c.bw << "x" << c.bh;
  }
}

TEST(EpsDerivative, A4PageWithoutCatalogSize) {
  TempDir dir;
  write_file(dir / "a4.eps", eps_with_box(595, 842));
  FfmpegLimit limit;
  ASSERT_TRUE(render_jpeg_derivative_source(limit, process_tool_search_context(read_program_environment()), std::nullopt, asset_at(dir / "a4.eps"), dir / "a4.jpg", std::stop_token()).ok());
  EXPECT_EQ(probe_image_dimensions(dir / "a4.jpg"), (PixelSize{2479, 3508}));
  // A catalog size wins and the render is resampled to it exactly.
  ASSERT_TRUE(
      render_jpeg_derivative_source(limit, process_tool_search_context(read_program_environment()), std::nullopt, asset_at(dir / "a4.eps", 300, 100), dir / "s.jpg", std::stop_token()).ok());
  Raster s = decode_ok(dir / "s.jpg");
  EXPECT_EQ((PixelSize{s.width, s.height}), (PixelSize{300, 100}));
  EXPECT_TRUE(near_px(px(s, 150, 50), {0, 0, 255}, 8));

  write_file(dir / "nobox.eps", "%!PS\n0 0 1 setrgbcolor 0 0 9 9 rectfill showpage\n");
  EXPECT_EQ(render_jpeg_derivative_source(limit, process_tool_search_context(read_program_environment()), std::nullopt, asset_at(dir / "nobox.eps", 10, 10), dir / "n.jpg", std::stop_token())
                .error(),
            "quillet:thumbnailCreate|EPS bounding box is missing or invalid");
}

TEST(RasterDerivative, FfmpegGetsTheLimitedCatalogSize) {
  TempDir dir;
  const fs::path log = dir / "args.log";
  const fs::path fake = write_script(dir / "bin" / "ffmpeg", "for a in \"$@\"; do echo \"$a\" >> '" +
                                                                 log.native() + "'; done\necho nope >&2; exit 1");
  FfmpegLimit limit;
  const fs::path tiff = dir / "big.tif";
  EXPECT_EQ(render_jpeg_derivative_source(limit, process_tool_search_context(read_program_environment()), fake, asset_at(tiff, 8000, 6000), dir / "o.jpg", std::stop_token()).error(), "nope");
  const std::string args = read_file(log);
  EXPECT_NE(args.find("-vf\nscale=6000:4500:flags=lanczos\n"), std::string::npos) << args;
  EXPECT_TRUE(args.starts_with("-hide_banner\n-loglevel\nerror\n-y\n-threads\n1\n-i\n" + tiff.native() +
                               "\n-an\n-frames:v\n1\n"))
      << args;
  fs::remove(log);
  EXPECT_EQ(render_jpeg_derivative_source(limit, process_tool_search_context(read_program_environment()), fake, asset_at(tiff), dir / "o.jpg", std::stop_token()).error(), "nope");
  EXPECT_EQ(read_file(log).find("-vf"), std::string::npos) << "no filter without a catalog size";
  EXPECT_EQ(limit.running(), 0u);

  EXPECT_EQ(render_jpeg_derivative_source(limit, process_tool_search_context(read_program_environment()), std::nullopt, asset_at(tiff), dir / "o.jpg", std::stop_token()).error(),
            "quillet:ffmpegMissing");
}

TEST(RasterDerivative, RealFfmpegFrames) {
  TempDir dir;
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=green:s=800x600", "-frames:v", "1", "-pix_fmt", "rgb24",
               (dir / "src.tif").native()});
  FfmpegLimit limit;
  const fs::path ffmpeg = tool_path("ffmpeg");
  ASSERT_TRUE(render_jpeg_derivative_source(limit, process_tool_search_context(read_program_environment()), ffmpeg, asset_at(dir / "src.tif"), dir / "a.jpg", std::stop_token()).ok());
  EXPECT_EQ(probe_image_dimensions(dir / "a.jpg"), (PixelSize{800, 600}));
  ASSERT_TRUE(render_jpeg_derivative_source(limit, process_tool_search_context(read_program_environment()), ffmpeg, asset_at(dir / "src.tif", 400, 300), dir / "b.jpg", std::stop_token()).ok());
  EXPECT_EQ(probe_image_dimensions(dir / "b.jpg"), (PixelSize{400, 300}));
  auto failed = render_jpeg_derivative_source(limit, process_tool_search_context(read_program_environment()), ffmpeg, asset_at(dir / "none.tif"), dir / "c.jpg", std::stop_token());
  EXPECT_FALSE(failed.ok());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.jpg", "b.jpg", "src.tif"}));
}

TEST(AiProxyImage, FittedToTheMaximumSide) {
  TempDir dir;
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=red:s=4000x3000", "-frames:v", "1", (dir / "big.png").native()});
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=red:s=800x600", "-frames:v", "1", (dir / "small.png").native()});
  FfmpegLimit limit;
  const fs::path ffmpeg = tool_path("ffmpeg");
  ASSERT_TRUE(render_ai_proxy_image(limit, process_tool_search_context(read_program_environment()), ffmpeg, dir / "big.png", dir / "big.jpg", 1024, std::stop_token()).ok());
  EXPECT_EQ(probe_image_dimensions(dir / "big.jpg"), (PixelSize{1024, 768}));
  // ffmpeg's box fitting (the thumbnail command line) enlarges a smaller picture;
  // the final fitting step itself only ever reduces.
  ASSERT_TRUE(render_ai_proxy_image(limit, process_tool_search_context(read_program_environment()), ffmpeg, dir / "small.png", dir / "small.jpg", 1024, std::stop_token()).ok());
  EXPECT_EQ(probe_image_dimensions(dir / "small.jpg"), (PixelSize{1024, 768}));
  ASSERT_TRUE(render_ai_proxy_image(limit, process_tool_search_context(read_program_environment()), ffmpeg, dir / "small.png", dir / "whole.jpg", 0, std::stop_token()).ok());
  EXPECT_EQ(probe_image_dimensions(dir / "whole.jpg"), (PixelSize{800, 600}));
  EXPECT_EQ(render_ai_proxy_image(limit, process_tool_search_context(read_program_environment()), std::nullopt, dir / "small.png", dir / "x.jpg", 1024, std::stop_token()).error(),
            "quillet:ffmpegMissing");

  // EPS: rendered at 1.35 times the size, then reduced.
  write_file(dir / "page.eps", eps_with_box(612, 792));
  ASSERT_TRUE(render_ai_proxy_image(limit, process_tool_search_context(read_program_environment()), std::nullopt, dir / "page.eps", dir / "page.jpg", 512, std::stop_token()).ok());
  EXPECT_EQ(probe_image_dimensions(dir / "page.jpg"), (PixelSize{396, 512}));
  EXPECT_EQ(limit.running(), 0u);
}

}  // namespace
}  // namespace quillet::media
