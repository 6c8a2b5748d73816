#pragma once
// A decoded picture in memory, in the pixel layout its file had, and the plain
// pixel operations every picture path shares: layout conversion to 8 bits,
// EXIF orientation, alpha premultiplication and compositing over white.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <variant>
#include <vector>

namespace quillet::media {

enum class PixelLayout : std::uint8_t {
  Gray8,
  GrayAlpha8,
  Rgb8,
  Rgba8,
  Gray16,
  GrayAlpha16,
  Rgb16,
  Rgba16,
  Rgb32F,
  Rgba32F,
};

unsigned layout_channels(PixelLayout layout);
bool layout_has_alpha(PixelLayout layout);
// Bytes of one channel sample: 1, 2 or 4.
unsigned layout_sample_bytes(PixelLayout layout);

// An allocator that leaves the new elements of a vector's resize unset (values
// given are still copied): a decoder writes every sample of the raster it makes,
// and clearing a 24-megapixel picture first costs more than decoding it.
template <class T>
struct UnclearedAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UnclearedAllocator<U>;
  };
  UnclearedAllocator() = default;
  template <class U>
  UnclearedAllocator(const UnclearedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// 8-bit samples compare with a plain byte list by value.
template <class T>
bool operator==(const std::vector<T, UnclearedAllocator<T>>& a, const std::vector<T>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Rows top to bottom, pixels left to right, channels interleaved (gray or RGB,
// then alpha). 16-bit samples are native-endian integers; float samples are
// nominally 0..1. Exactly one of the sample vectors is in use, by layout.
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb8;
  std::vector<std::uint8_t, UnclearedAllocator<std::uint8_t>> u8;
  std::vector<std::uint16_t> u16;
  std::vector<float> f32;

  // A zero-filled raster.
  static Raster make(std::uint32_t width, std::uint32_t height, PixelLayout layout);
  // A raster whose 8-bit samples are left unset, for a decoder that writes every
  // one of them (other layouts are zero-filled).
  static Raster make_unfilled(std::uint32_t width, std::uint32_t height, PixelLayout layout);

  unsigned channels() const { return layout_channels(layout); }
  bool has_alpha() const { return layout_has_alpha(layout); }
  std::size_t sample_count() const {
    return static_cast<std::size_t>(width) * height * channels();
  }
  // The samples as bytes (whatever their type), for moving whole pixels.
  std::uint8_t* bytes();
  const std::uint8_t* bytes() const;
  std::size_t pixel_bytes() const { return channels() * layout_sample_bytes(layout); }
};

// Bytes a raster of this size and layout needs, or SIZE_MAX when that overflows.
std::size_t raster_byte_size(std::uint32_t width, std::uint32_t height, PixelLayout layout);

// The same picture with 8-bit channels (channel count kept). 16-bit samples are
// scaled by 255/65535 and float samples clamped to 0..1 and scaled by 255, both
// rounded to nearest.
Raster to_8bit(Raster raster);
// 8-bit RGB, alpha dropped.
Raster to_rgb8(Raster raster);
// 8-bit RGBA; layouts without alpha get alpha 255.
Raster to_rgba8(Raster raster);

// EXIF orientation 1..8 applied as the standard defines it (5 to 8 swap the
// sides); any other value leaves the raster as it is.
Raster apply_exif_orientation(Raster raster, unsigned orientation);

// RGBA8 in place: each colour channel becomes (c * a + 127) / 255.
void premultiply_rgba8(Raster& raster);
// RGBA8 in place: where a > 0, min(255, (a / 2 + c * 255) / a); where a = 0 the
// colour channels become 0.
void unpremultiply_rgba8(Raster& raster);

// 8-bit RGB for a JPEG: without alpha a plain conversion; with alpha, composited
// over white per channel as (c * a + 255 * (255 - a) + 127) / 255.
Raster flatten_to_rgb8(Raster raster);

}  // namespace quillet::media
