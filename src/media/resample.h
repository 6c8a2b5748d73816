#pragma once
// Resampling of rasters in their own layout: the area-averaging reduction that
// fits thumbnails and previews into a box (bilinear where a side grows), and the
// windowed filters used where an exact size is asked.

#include <cstdint>

#include "media/raster.h"

namespace quillet::media {

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The size that fits inside box_w x box_h with the aspect ratio kept, each side
// rounded to the nearest integer and at least 1. It may be larger than the
// picture (fitting enlarges too).
PixelSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                     std::uint32_t box_h);

// Scales both sides by `factor`, each rounded to the nearest integer (halves away
// from zero), clamped to 0 .. 2^32-1 and raised to at least 1.
PixelSize scale_size(std::uint32_t width, std::uint32_t height, double factor);

// When both sides are non-zero and the longer one exceeds `max_side`, the size
// scaled by max_side / longer side (as scale_size); otherwise the same size with
// a side of 0 raised to 1.
PixelSize limit_longer_side(std::uint32_t width, std::uint32_t height, std::uint32_t max_side);

// To exactly width x height: each shrinking side averages the source area each
// target pixel covers; each growing side interpolates bilinearly. Channels are
// treated alike (callers premultiply when alpha must not bleed).
Raster resize_area(const Raster& src, std::uint32_t width, std::uint32_t height);

enum class ResizeFilter { Lanczos3, Triangle };

// To exactly width x height with a windowed filter, widened by the reduction
// factor where a side shrinks.
Raster resize_filtered(const Raster& src, std::uint32_t width, std::uint32_t height,
                       ResizeFilter filter);

// resize_area to fit_within(box, box).
Raster fit_into_box(const Raster& src, std::uint32_t box);

}  // namespace quillet::media
