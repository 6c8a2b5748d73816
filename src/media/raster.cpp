/*
 * Holds pixel buffers and converts them between layouts. The layout decides which one of three
 * sample vectors is filled (u8, u16 or f32), and the size and byte-access helpers derive from it.
 * Conversions to RGB or RGBA first reduce samples to 8 bits, then change the channel count, while
 * orientation moves whole pixels and keeps the layout. The premultiply pair works in place on
 * 8-bit RGBA, and flattening expects colour that is not premultiplied.
 */
#include "media/raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quillet::media {

unsigned layout_channels(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Gray8:
    case PixelLayout::Gray16:
      return 1;
    case PixelLayout::GrayAlpha8:
    case PixelLayout::GrayAlpha16:
      return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgb32F:
      return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
    case PixelLayout::Rgba32F:
      return 4;
  }
  return 4;
}

// Alpha is told from the channel count alone, so a new layout with two or four channels would
// count as having alpha.
bool layout_has_alpha(PixelLayout layout) {
  unsigned c = layout_channels(layout);
  return c == 2 || c == 4;
}

unsigned layout_sample_bytes(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Gray8:
    case PixelLayout::GrayAlpha8:
    case PixelLayout::Rgb8:
    case PixelLayout::Rgba8:
      return 1;
    case PixelLayout::Gray16:
    case PixelLayout::GrayAlpha16:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgba16:
      return 2;
    case PixelLayout::Rgb32F:
    case PixelLayout::Rgba32F:
      return 4;
  }
  return 1;
}

// Saturates at the largest size_t instead of wrapping, so a size limit tested against the result
// still refuses a huge picture. For example, 8000 x 6000 in Rgba16 is 48,000,000 pixels of 4 * 2
// bytes, 384,000,000 in all.
std::size_t raster_byte_size(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  const std::size_t px = static_cast<std::size_t>(width) * height;  // fits: both below 2^32
  const std::size_t per = layout_channels(layout) * layout_sample_bytes(layout);
  // The zero test also guards the division; an empty raster has size 0.
  if (px != 0 && per > std::numeric_limits<std::size_t>::max() / px)
    return std::numeric_limits<std::size_t>::max();
  return px * per;
}

Raster Raster::make(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  Raster r;
  r.width = width;
  r.height = height;
  r.layout = layout;
  const std::size_t n = r.sample_count();
  switch (layout_sample_bytes(layout)) {
    case 1: r.u8.assign(n, 0); break;
    case 2: r.u16.assign(n, 0); break;
    default: r.f32.assign(n, 0.0f); break;
  }
  return r;
}

// Only one-byte layouts differ from make: their samples get no explicit fill, so write each one
// before reading it. Wider layouts come back zeroed.
Raster Raster::make_unfilled(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  if (layout_sample_bytes(layout) != 1) return make(width, height, layout);
  Raster r;
  r.width = width;
  r.height = height;
  r.layout = layout;
  r.u8.resize(r.sample_count());
  return r;
}

// Gives a byte view of whichever vector the layout uses, so pixels can be copied without knowing
// their sample type. Changing layout without refilling the vectors would make this point at the
// wrong one.
std::uint8_t* Raster::bytes() {
  switch (layout_sample_bytes(layout)) {
    case 1: return u8.data();
    case 2: return reinterpret_cast<std::uint8_t*>(u16.data());
    default: return reinterpret_cast<std::uint8_t*>(f32.data());
  }
}

const std::uint8_t* Raster::bytes() const {
  // The cast is sound because the other overload only forms a pointer and changes nothing.
  return const_cast<Raster*>(this)->bytes();
}

namespace {

PixelLayout layout8(unsigned channels) {
  switch (channels) {
    case 1: return PixelLayout::Gray8;
    case 2: return PixelLayout::GrayAlpha8;
    case 3: return PixelLayout::Rgb8;
    default: return PixelLayout::Rgba8;
  }
}

std::uint8_t u16_to_u8(std::uint16_t v) {
  // Adding half the divisor rounds to nearest: 128 gives 65407 / 65535 = 0, and 129 gives 65662 /
  // 65535 = 1. The largest sum, 16,744,192, fits 32 bits.
  return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) * 255u + 32767u) / 65535u);
}

std::uint8_t f32_to_u8(float v) {
  // Written as a negated test because every comparison with NaN is false; lround must not see NaN.
  if (!(v > 0.0f)) return 0;  // NaN and negatives
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

}  // namespace

// The channel count is kept, alpha included. A raster already at 8 bits is handed back without
// conversion.
Raster to_8bit(Raster raster) {
  const unsigned bytes = layout_sample_bytes(raster.layout);
  if (bytes == 1) return raster;
  Raster out;
  out.width = raster.width;
  out.height = raster.height;
  out.layout = layout8(raster.channels());
  out.u8.resize(raster.sample_count());
  if (bytes == 2) {
    std::transform(raster.u16.begin(), raster.u16.end(), out.u8.begin(), u16_to_u8);
  } else {
    std::transform(raster.f32.begin(), raster.f32.end(), out.u8.begin(), f32_to_u8);
  }
  return out;
}

namespace {

// 8-bit raster of `from` channels to `to` channels (3 or 4). Gray is repeated
// into red, green and blue; missing alpha is 255; extra alpha is dropped.
Raster expand8(Raster raster, unsigned to) {
  // Reads u8 only, so the raster must have passed through to_8bit first.
  const unsigned from = raster.channels();
  if (from == to) return raster;
  Raster out;
  out.width = raster.width;
  out.height = raster.height;
  out.layout = layout8(to);
  const std::size_t px = static_cast<std::size_t>(raster.width) * raster.height;
  out.u8.resize(px * to);
  const std::uint8_t* s = raster.u8.data();
  std::uint8_t* d = out.u8.data();
  const bool src_alpha = from == 2 || from == 4;
  for (std::size_t i = 0; i < px; ++i, s += from, d += to) {
    if (from <= 2) {
      d[0] = d[1] = d[2] = s[0];
    } else {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
    // Alpha is the last source channel: s[1] for gray with alpha, s[3] for RGBA.
    if (to == 4) d[3] = src_alpha ? s[from - 1] : 255;
  }
  return out;
}

}  // namespace

Raster to_rgb8(Raster raster) { return expand8(to_8bit(std::move(raster)), 3); }

Raster to_rgba8(Raster raster) { return expand8(to_8bit(std::move(raster)), 4); }

Raster apply_exif_orientation(Raster raster, unsigned orientation) {
  // Value 1 and those outside 1 to 8 leave the raster unchanged.
  if (orientation < 2 || orientation > 8) return raster;
  const std::uint32_t w = raster.width, h = raster.height;
  // Orientations 5 to 8 swap the axes, so a 3 x 2 raster becomes 2 x 3. With orientation 6, its
  // pixel (0, 0) lands at (1, 0), the top right, and (2, 1) lands at (0, 2), the bottom left.
  const bool swap = orientation >= 5;
  const std::uint32_t ow = swap ? h : w, oh = swap ? w : h;
  Raster out = Raster::make(ow, oh, raster.layout);
  const std::size_t pb = raster.pixel_bytes();
  const std::uint8_t* src = raster.bytes();
  std::uint8_t* dst = out.bytes();
  // For every stored pixel (x, y), where it lands in the shown picture.
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src + static_cast<std::size_t>(y) * w * pb;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t dx = x, dy = y;
      switch (orientation) {
        case 2: dx = w - 1 - x; break;                       // mirrored left-right
        case 3: dx = w - 1 - x; dy = h - 1 - y; break;       // turned 180
        case 4: dy = h - 1 - y; break;                       // mirrored top-bottom
        case 5: dx = y; dy = x; break;                       // 90 cw, then mirrored
        case 6: dx = h - 1 - y; dy = x; break;               // 90 cw
        case 7: dx = h - 1 - y; dy = w - 1 - x; break;       // 270 cw, then mirrored
        case 8: dx = y; dy = w - 1 - x; break;               // 270 cw
      }
      // The target row stride is ow, not w; they differ once the axes are swapped. Whole pixels of
      // pb bytes are copied, so 16-bit and float samples survive intact.
      std::memcpy(dst + (static_cast<std::size_t>(dy) * ow + dx) * pb, row + x * pb, pb);
    }
  }
  return out;
}

// The raster must be Rgba8, as the loop steps four bytes a pixel. Colour 200 at alpha 128 becomes
// (25600 + 127) / 255 = 100.
void premultiply_rgba8(Raster& raster) {
  std::uint8_t* p = raster.u8.data();
  const std::size_t px = static_cast<std::size_t>(raster.width) * raster.height;
  for (std::size_t i = 0; i < px; ++i, p += 4) {
    const unsigned a = p[3];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + 127) / 255);
  }
}

// Does not restore every value exactly: the 100 that premultiplying made from 200 at alpha 128
// returns as (64 + 25500) / 128 = 199. Alpha 0 gives black, which also avoids dividing by zero,
// and the cap at 255 catches colour larger than its alpha.
void unpremultiply_rgba8(Raster& raster) {
  std::uint8_t* p = raster.u8.data();
  const std::size_t px = static_cast<std::size_t>(raster.width) * raster.height;
  for (std::size_t i = 0; i < px; ++i, p += 4) {
    const unsigned a = p[3];
    for (int c = 0; c < 3; ++c)
      p[c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (a / 2 + p[c] * 255u) / a));
  }
}

// Blends over white: black at alpha 128 gives (0 + 32385 + 127) / 255 = 127, and a fully
// transparent pixel gives 255 whatever its colour. Premultiplied input would have its colour
// scaled by alpha twice and come out too dark.
Raster flatten_to_rgb8(Raster raster) {
  if (!raster.has_alpha()) return to_rgb8(std::move(raster));
  Raster rgba = to_rgba8(std::move(raster));
  Raster out;
  out.width = rgba.width;
  out.height = rgba.height;
  out.layout = PixelLayout::Rgb8;
  const std::size_t px = static_cast<std::size_t>(rgba.width) * rgba.height;
  out.u8.resize(px * 3);
  const std::uint8_t* s = rgba.u8.data();
  std::uint8_t* d = out.u8.data();
  for (std::size_t i = 0; i < px; ++i, s += 4, d += 3) {
    const unsigned a = s[3];
    for (int c = 0; c < 3; ++c)
      d[c] = static_cast<std::uint8_t>((s[c] * a + 255 * (255 - a) + 127) / 255);
  }
  return out;
}

}  // namespace quillet::media
