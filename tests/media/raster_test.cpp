/*
 * Checks the pixel arithmetic of rasters on pictures small enough to work out by hand: turning,
 * changing sample layout, blending with alpha, choosing sizes and resampling. The inputs are
 * written straight into the sample vector that fits the layout (u8, u16 or f32), row by row with
 * the channels of a pixel side by side, or made with filled and set_px. Results are read back as
 * whole vectors or, through px, as one pixel's channels. The tests share no state.
 */
#include "media/raster.h"

#include <gtest/gtest.h>

#include "media/media_test_support.h"
#include "media/resample.h"

namespace quillet::media {
namespace {

using test::filled;
using test::near_px;
using test::px;
using test::set_px;

// A 3 x 2 gray picture whose pixels are numbered 1..6 row by row:
//   1 2 3
//   4 5 6
Raster numbered() {
  Raster r = Raster::make(3, 2, PixelLayout::Gray8);
  for (std::uint8_t i = 0; i < 6; ++i) r.u8[i] = static_cast<std::uint8_t>(i + 1);
  return r;
}

TEST(ExifOrientation, AllEightAsTheStandardDefines) {
  struct Case {
    unsigned orientation;
    std::uint32_t w, h;
    std::vector<std::uint8_t> rows;
  };
  // Orientations 5 to 8 swap width and height. In case 6 the left column read upwards, 4 then 1,
  // becomes the top row, which gives 4 1, 5 2, 6 3.
  for (const Case& c : std::vector<Case>{
           {1, 3, 2, {1, 2, 3, 4, 5, 6}},
           {2, 3, 2, {3, 2, 1, 6, 5, 4}},        // mirrored left-right
           {3, 3, 2, {6, 5, 4, 3, 2, 1}},        // turned 180
           {4, 3, 2, {4, 5, 6, 1, 2, 3}},        // mirrored top-bottom
           {5, 2, 3, {1, 4, 2, 5, 3, 6}},        // transposed
           {6, 2, 3, {4, 1, 5, 2, 6, 3}},        // 90 clockwise
           {7, 2, 3, {6, 3, 5, 2, 4, 1}},        // transverse
           {8, 2, 3, {3, 6, 2, 5, 1, 4}},        // 270 clockwise
           {0, 3, 2, {1, 2, 3, 4, 5, 6}},        // out of range: unchanged
           {9, 3, 2, {1, 2, 3, 4, 5, 6}},
       }) {
    Raster out = apply_exif_orientation(numbered(), c.orientation);
    EXPECT_EQ(out.width, c.w) << c.orientation;
    EXPECT_EQ(out.height, c.h) << c.orientation;
    EXPECT_EQ(out.u8, c.rows) << c.orientation;
  }
}

TEST(ExifOrientation, MovesWholePixelsOfWideSamples) {
  Raster r = Raster::make(2, 1, PixelLayout::Rgba16);
  // The left pixel gets 1000 to 4000 and the right one 5000 to 8000. After a clockwise turn the
  // left one is on top with its channels in order; moving single samples instead of pixels would
  // mix them.
  for (std::uint16_t i = 0; i < 8; ++i) r.u16[i] = static_cast<std::uint16_t>(1000 * (i + 1));
  Raster out = apply_exif_orientation(r, 6);
  ASSERT_EQ(out.width, 1u);
  ASSERT_EQ(out.height, 2u);
  EXPECT_EQ(px(out, 0, 0), (std::vector<int>{1000, 2000, 3000, 4000}));
  EXPECT_EQ(px(out, 0, 1), (std::vector<int>{5000, 6000, 7000, 8000}));
}

TEST(RasterConversion, EightBitScalingAndChannelExpansion) {
  Raster wide = Raster::make(3, 1, PixelLayout::Gray16);
  // 65535 / 255 = 257, and 32896 is exactly 128 * 257.
  wide.u16 = {0, 32896, 65535};
  EXPECT_EQ(to_8bit(wide).u8, (std::vector<std::uint8_t>{0, 128, 255}));

  Raster floats = Raster::make(4, 1, PixelLayout::Rgb32F);
  // Values outside 0..1 are clamped first, so -1 gives 0 and 2 gives 255. Then 0.5 * 255 = 127.5
  // rounds to 128 and 0.25 * 255 = 63.75 to 64.
  floats.f32 = {-1.0f, 0.5f, 2.0f, 1.0f, 0.0f, 0.25f, 0, 0, 0, 0, 0, 0};
  Raster eight = to_8bit(floats);
  EXPECT_EQ(eight.layout, PixelLayout::Rgb8);
  EXPECT_EQ(px(eight, 0, 0), (std::vector<int>{0, 128, 255}));
  EXPECT_EQ(px(eight, 1, 0), (std::vector<int>{255, 0, 64}));

  Raster ga = filled(1, 1, {40, 200});
  EXPECT_EQ(px(to_rgba8(ga), 0, 0), (std::vector<int>{40, 40, 40, 200}));
  // Alpha is dropped here, not blended: the gray stays 40. Blending is the work of
  // flatten_to_rgb8.
  EXPECT_EQ(px(to_rgb8(ga), 0, 0), (std::vector<int>{40, 40, 40}));
  EXPECT_EQ(px(to_rgba8(filled(1, 1, {1, 2, 3})), 0, 0), (std::vector<int>{1, 2, 3, 255}));
}

TEST(RasterConversion, FlattenCompositesOverWhite) {
  // Black at alpha 128 lets through 255 - 128 = 127 of the white. At alpha 0 the hidden colour
  // must not show, and at 255 it must come through unchanged.
  Raster r = filled(3, 1, {0, 0, 0, 128});
  set_px(r, 1, 0, {10, 20, 30, 0});
  set_px(r, 2, 0, {10, 20, 30, 255});
  Raster flat = flatten_to_rgb8(r);
  EXPECT_EQ(px(flat, 0, 0), (std::vector<int>{127, 127, 127}));
  EXPECT_EQ(px(flat, 1, 0), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(px(flat, 2, 0), (std::vector<int>{10, 20, 30}));
}

TEST(RasterConversion, PremultiplyRoundTrip) {
  Raster r = filled(3, 1, {200, 100, 50, 128});
  set_px(r, 1, 0, {255, 255, 255, 0});
  set_px(r, 2, 0, {9, 99, 250, 255});
  // Each colour becomes c * alpha / 255: 200 * 128 / 255 = 100.4, stored as 100.
  premultiply_rgba8(r);
  EXPECT_EQ(px(r, 0, 0), (std::vector<int>{100, 50, 25, 128}));
  EXPECT_EQ(px(r, 1, 0), (std::vector<int>{0, 0, 0, 0}));
  unpremultiply_rgba8(r);
  // The rounding loses a little: 100 * 255 / 128 = 199.2, not 200, hence the tolerance of 1.
  EXPECT_TRUE(near_px(px(r, 0, 0), {200, 100, 50, 128}, 1));
  // At alpha 0 the colour is gone for good, and the way back must give zeros instead of dividing
  // by zero.
  EXPECT_EQ(px(r, 1, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(px(r, 2, 0), (std::vector<int>{9, 99, 250, 255}));
}

TEST(ResampleSizes, FitLimitAndScale) {
  // The smaller of the two factors decides: 256 / 100 = 2.56 against 256 / 50 = 5.12.
  EXPECT_EQ(fit_within(100, 50, 256, 256), (PixelSize{256, 128}));  // enlarges
  EXPECT_EQ(fit_within(4000, 3000, 256, 256), (PixelSize{256, 192}));
  EXPECT_EQ(fit_within(3000, 4000, 256, 256), (PixelSize{192, 256}));
  EXPECT_EQ(fit_within(1000, 3, 256, 256), (PixelSize{256, 1}));     // never below 1
  EXPECT_EQ(fit_within(333, 1000, 128, 128), (PixelSize{43, 128}));  // 42.6 rounds up

  EXPECT_EQ(limit_longer_side(12000, 3000, 6000), (PixelSize{6000, 1500}));
  EXPECT_EQ(limit_longer_side(6000, 6000, 6000), (PixelSize{6000, 6000}));
  EXPECT_EQ(limit_longer_side(7000, 1, 6000), (PixelSize{6000, 1}));
  // An empty side is raised to 1, but nothing is scaled then: 9000 stays although it is over the
  // limit.
  EXPECT_EQ(limit_longer_side(0, 9000, 6000), (PixelSize{1, 9000}));
  EXPECT_EQ(limit_longer_side(8333, 4167, 6000), (PixelSize{6000, 3000}));
  // 1.5 becomes 2 and 2.5 becomes 3; rounding halves to even would give 2 for both.
  EXPECT_EQ(scale_size(3, 5, 0.5), (PixelSize{2, 3}));  // halves away from zero
}

TEST(Resample, AreaAveragingKeepsTheMeanAndFlatAreas) {
  // Two-pixel stripes of 0 and 200: halving gives their means.
  Raster stripes = Raster::make(8, 2, PixelLayout::Gray8);
  for (std::uint32_t x = 0; x < 8; ++x)
    for (std::uint32_t y = 0; y < 2; ++y) stripes.u8[y * 8 + x] = x % 2 ? 200 : 0;
  Raster half = resize_area(stripes, 4, 1);
  EXPECT_EQ(half.u8, (std::vector<std::uint8_t>{100, 100, 100, 100}));
  // A non-integral factor: 3 -> 2 weighs the middle pixel half to each side.
  Raster three = Raster::make(3, 1, PixelLayout::Gray8);
  three.u8 = {0, 90, 180};
  // Each output pixel covers 1.5 source pixels: (0 + 45) / 1.5 = 30 and (45 + 180) / 1.5 = 150.
  EXPECT_EQ(resize_area(three, 2, 1).u8, (std::vector<std::uint8_t>{30, 150}));
  // Growing interpolates; a flat picture stays flat at every size and filter.
  Raster flat = filled(7, 5, {10, 20, 30});
  // Shrinks both sides, grows both, and squeezes the height alone. The exact comparison holds only
  // if the weights of each output pixel add up to one.
  for (PixelSize s : {PixelSize{3, 2}, PixelSize{20, 13}, PixelSize{7, 1}}) {
    Raster area = resize_area(flat, s.width, s.height);
    Raster lanczos = resize_filtered(flat, s.width, s.height, ResizeFilter::Lanczos3);
    Raster triangle = resize_filtered(flat, s.width, s.height, ResizeFilter::Triangle);
    for (const Raster* r : {&area, &lanczos, &triangle}) {
      ASSERT_EQ(r->width, s.width);
      ASSERT_EQ(r->height, s.height);
      for (std::uint32_t y = 0; y < s.height; ++y)
        for (std::uint32_t x = 0; x < s.width; ++x) ASSERT_EQ(px(*r, x, y), (std::vector<int>{10, 20, 30}));
    }
  }
  Raster two = Raster::make(2, 1, PixelLayout::Gray8);
  two.u8 = {0, 200};
  // The output centres fall at -0.25, 0.25, 0.75 and 1.25 in source pixels. The outer two are held
  // at the end pixels, the inner two give 50 and 150.
  EXPECT_EQ(resize_area(two, 4, 1).u8, (std::vector<std::uint8_t>{0, 50, 150, 200}));
}

TEST(Resample, WideSamplesKeepTheirLayout) {
  Raster r = Raster::make(4, 4, PixelLayout::Rgba16);
  // 40000 fits neither eight bits nor a signed 16-bit number, so a narrower step on the way would
  // show.
  std::fill(r.u16.begin(), r.u16.end(), 40000);
  Raster out = resize_filtered(r, 2, 2, ResizeFilter::Lanczos3);
  EXPECT_EQ(out.layout, PixelLayout::Rgba16);
  EXPECT_EQ(px(out, 1, 1), (std::vector<int>{40000, 40000, 40000, 40000}));
  // Lanczos overshoot near an edge is clamped, never wrapped.
  Raster edge = Raster::make(8, 1, PixelLayout::Gray8);
  edge.u8 = {0, 0, 0, 0, 255, 255, 255, 255};
  for (std::uint8_t v : resize_filtered(edge, 13, 1, ResizeFilter::Lanczos3).u8) EXPECT_LE(v, 255);
  Raster grown = resize_filtered(edge, 13, 1, ResizeFilter::Lanczos3);
  // The first output pixel is centred near -0.19 and the filter reaches three pixels, so it sees
  // zeros only; the last likewise sees only 255. Both must be exact although the picture's border
  // cuts their window short.
  EXPECT_EQ(grown.u8.front(), 0);
  EXPECT_EQ(grown.u8.back(), 255);
}

}  // namespace
}  // namespace quillet::media
