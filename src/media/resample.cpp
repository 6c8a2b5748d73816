/*
 * Works out target sizes and resizes rasters one axis at a time. The public resize functions first
 * settle the trivial cases (an unchanged size gives a copy, a zero side a zero-filled raster),
 * then build one Taps table per axis and hand both to resample, which picks the sample type and
 * runs convolve. Area averaging and the windowed filters differ only in how their tables are
 * built. Sums stay in float until store rounds and clamps them for integer layouts.
 */
#include "media/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <type_traits>
#include <vector>

namespace quillet::media {

namespace {

std::uint32_t round_side(double v) {
  // Halves away from zero; NaN counts as 0. Then clamped and raised to 1.
  double r = std::isnan(v) ? 0.0 : std::round(v);
  // Both bounds are tested before the cast, because converting a double outside the range of
  // uint32_t is undefined.
  if (r >= 4294967295.0) return 4294967295u;
  if (r < 1.0) return 1;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

PixelSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                     std::uint32_t box_h) {
  // A side of 0 counts as 1, which keeps the divisions finite. For 4000x3000 in a 512 box the
  // ratio is min(0.128, 0.1707) = 0.128, giving 512x384.
  const double w = std::max<std::uint32_t>(width, 1), h = std::max<std::uint32_t>(height, 1);
  const double ratio = std::min(box_w / w, box_h / h);
  return {round_side(w * ratio), round_side(h * ratio)};
}

PixelSize scale_size(std::uint32_t width, std::uint32_t height, double factor) {
  return {round_side(width * factor), round_side(height * factor)};
}

PixelSize limit_longer_side(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  const std::uint32_t longer = std::max(width, height);
  // The strict comparison lets a picture already at max_side keep its exact size. 6000x4000 with
  // max_side 2048 becomes 2048x1365.
  if (width != 0 && height != 0 && longer > max_side)
    return scale_size(width, height, static_cast<double>(max_side) / longer);
  return {std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1)};
}

namespace {

// The source samples one target index reads along one axis, with their weights
// (summing to 1).
struct Taps {
  // Target index i reads samples first[i] to first[i] + count[i] - 1, the k-th weighted by
  // weights[offset[i] + k]. The range must lie inside the source side, since convolve checks no
  // bounds.
  std::vector<std::uint32_t> first;  // per target index
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;  // into weights
  std::vector<float> weights;
};

// Both sides must be non-zero, which resize_area ensures: dst is a divisor, and src 0 would give
// the clamps below reversed bounds.
Taps area_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    t.offset[i] = static_cast<std::uint32_t>(t.weights.size());
    if (scale > 1.0) {
      // Each target pixel is the mean of the source span it covers, partial
      // pixels at both ends counted by their covered fraction.
      const double lo = i * scale, hi = std::min<double>((i + 1) * scale, src);
      // From 5 to 2 the scale is 2.5: target 0 covers 0..2.5 and reads samples 0, 1 and 2 with
      // weights 0.4, 0.4 and 0.2; target 1 starts at sample 2 with its other half.
      const auto j0 = static_cast<std::uint32_t>(lo);
      const auto j1 = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(hi)), src);
      t.first[i] = j0;
      // Dividing by the summed cover instead of by scale keeps the weights adding up to 1 when hi
      // is cut to src or rounding moves an edge.
      double total = 0;
      for (std::uint32_t j = j0; j < j1; ++j) total += std::min<double>(j + 1, hi) - std::max<double>(j, lo);
      for (std::uint32_t j = j0; j < j1; ++j) {
        const double cover = std::min<double>(j + 1, hi) - std::max<double>(j, lo);
        t.weights.push_back(static_cast<float>(cover / total));
      }
      t.count[i] = j1 - j0;
    } else {
      // Growing (or equal): linear interpolation between pixel centres.
      const double x = (i + 0.5) * scale - 0.5;
      // floor, not a cast, because x can be negative. From 2 to 4, target 0 has x = -0.25 and both
      // neighbours clamp to sample 0; target 1 has x = 0.25 and weights 0.75 and 0.25.
      const double fl = std::floor(x);
      const double frac = x - fl;
      const auto left = static_cast<std::int64_t>(fl);
      const std::int64_t last = static_cast<std::int64_t>(src) - 1;
      const std::int64_t a = std::clamp<std::int64_t>(left, 0, last);
      const std::int64_t b = std::clamp<std::int64_t>(left + 1, 0, last);
      t.first[i] = static_cast<std::uint32_t>(a);
      // One tap is enough at a clamped edge or exactly on a source centre. An axis of unchanged
      // length takes this path throughout, so its samples pass with weight 1.
      if (a == b || frac == 0.0) {
        t.weights.push_back(1.0f);
        t.count[i] = 1;
      } else {
        t.weights.push_back(static_cast<float>(1.0 - frac));
        t.weights.push_back(static_cast<float>(frac));
        t.count[i] = 2;
      }
    }
  }
  return t;
}

double sinc(double x) {
  // The limit at 0 is given directly; 0 / 0 would put a NaN into the whole sum.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double kernel(ResizeFilter f, double x) {
  x = std::fabs(x);
  switch (f) {
    case ResizeFilter::Lanczos3:
      return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
    case ResizeFilter::Triangle:
      return x < 1.0 ? 1.0 - x : 0.0;
  }
  return 0.0;
}

// Must match the cut-offs in kernel: a smaller value would drop samples that still carry weight.
double support(ResizeFilter f) { return f == ResizeFilter::Lanczos3 ? 3.0 : 1.0; }

Taps filter_taps(std::uint32_t src, std::uint32_t dst, ResizeFilter f) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double ratio = static_cast<double>(src) / dst;
  // Shrinking stretches the kernel by the ratio, while growing keeps its natural width. Reducing
  // by 4 with Lanczos3 reaches 12 source pixels to each side of the centre.
  const double widen = std::max(ratio, 1.0);
  const double reach = support(f) * widen;
  std::vector<double> w;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(centre - reach));
    const auto right = static_cast<std::int64_t>(std::ceil(centre + reach));
    // src must be non-zero, as src - 1 is unsigned and would wrap. The lower bound j0 + 1 on the
    // next line leaves at least one tap per target.
    const std::int64_t j0 = std::clamp<std::int64_t>(left, 0, src - 1);
    const std::int64_t j1 = std::clamp<std::int64_t>(right, j0 + 1, src);
    w.clear();
    double sum = 0;
    for (std::int64_t j = j0; j < j1; ++j) {
      const double k = kernel(f, (j + 0.5 - centre) / widen);
      w.push_back(k);
      sum += k;
    }
    t.first[i] = static_cast<std::uint32_t>(j0);
    t.count[i] = static_cast<std::uint32_t>(j1 - j0);
    t.offset[i] = static_cast<std::uint32_t>(t.weights.size());
    // Normalising by the samples actually read makes up for the kernel tails cut off at the
    // borders, which would otherwise change in brightness.
    for (double k : w) t.weights.push_back(static_cast<float>(sum != 0.0 ? k / sum : 0.0));
  }
  return t;
}

template <class T>
T store(float v) {
  if constexpr (std::is_same_v<T, float>) {
    // Float samples are not clamped, so Lanczos3 overshoot beyond 0..1 stays in the result.
    return v;
  } else {
    constexpr float hi = static_cast<float>(std::numeric_limits<T>::max());
    // The negated test also sends NaN to 0. Lanczos3 has negative weights, so v can fall below 0
    // or exceed hi, and both must be caught before the cast.
    if (!(v > 0.0f)) return 0;
    if (v >= hi) return static_cast<T>(hi);
    return static_cast<T>(v + 0.5f);
  }
}

// Vertical pass into one float row per target row, then the horizontal pass
// from that row: no intermediate picture is held.
template <class T>
void convolve(const T* src, std::uint32_t sw, std::uint32_t sh, unsigned ch, T* dst,
              std::uint32_t dw, std::uint32_t dh, const Taps& hx, const Taps& vy) {
  const std::size_t src_row = static_cast<std::size_t>(sw) * ch;
  std::vector<float> acc(src_row);
  std::vector<float> px(ch);
  for (std::uint32_t oy = 0; oy < dh; ++oy) {
    // The row buffer is shared by all target rows and only added to, so it must be cleared for
    // each one.
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* vw = vy.weights.data() + vy.offset[oy];
    for (std::uint32_t k = 0; k < vy.count[oy]; ++k) {
      const T* row = src + (vy.first[oy] + k) * src_row;
      const float wk = vw[k];
      float* a = acc.data();
      for (std::size_t i = 0; i < src_row; ++i) a[i] += wk * static_cast<float>(row[i]);
    }
    T* out = dst + static_cast<std::size_t>(oy) * dw * ch;
    for (std::uint32_t ox = 0; ox < dw; ++ox) {
      const float* hw = hx.weights.data() + hx.offset[ox];
      const float* a = acc.data() + static_cast<std::size_t>(hx.first[ox]) * ch;
      if (ch == 3) {
        float r = 0, g = 0, b = 0;
        for (std::uint32_t k = 0; k < hx.count[ox]; ++k, a += 3) {
          r += hw[k] * a[0];
          g += hw[k] * a[1];
          b += hw[k] * a[2];
        }
        out[0] = store<T>(r);
        out[1] = store<T>(g);
        out[2] = store<T>(b);
        out += 3;
        continue;
      }
      std::fill(px.begin(), px.end(), 0.0f);
      for (std::uint32_t k = 0; k < hx.count[ox]; ++k, a += ch)
        for (unsigned c = 0; c < ch; ++c) px[c] += hw[k] * a[c];
      for (unsigned c = 0; c < ch; ++c) *out++ = store<T>(px[c]);
    }
  }
}

Raster resample(const Raster& src, std::uint32_t width, std::uint32_t height, const Taps& hx,
                const Taps& vy) {
  // The result has the source's layout, so both sides of convolve use the same sample vector and
  // channel count.
  Raster out = Raster::make(width, height, src.layout);
  const unsigned ch = src.channels();
  switch (layout_sample_bytes(src.layout)) {
    case 1:
      convolve(src.u8.data(), src.width, src.height, ch, out.u8.data(), width, height, hx, vy);
      break;
    case 2:
      convolve(src.u16.data(), src.width, src.height, ch, out.u16.data(), width, height, hx, vy);
      break;
    default:
      convolve(src.f32.data(), src.width, src.height, ch, out.f32.data(), width, height, hx, vy);
      break;
  }
  return out;
}

}  // namespace

Raster resize_area(const Raster& src, std::uint32_t width, std::uint32_t height) {
  if (src.width == width && src.height == height) return src;
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0)
    return Raster::make(width, height, src.layout);
  return resample(src, width, height, area_taps(src.width, width), area_taps(src.height, height));
}

Raster resize_filtered(const Raster& src, std::uint32_t width, std::uint32_t height,
                       ResizeFilter filter) {
  if (src.width == width && src.height == height) return src;
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0)
    return Raster::make(width, height, src.layout);
  return resample(src, width, height, filter_taps(src.width, width, filter),
                  filter_taps(src.height, height, filter));
}

// Small pictures are enlarged: 100x50 with box 200 becomes 200x100. A box of 0 gives 1x1.
Raster fit_into_box(const Raster& src, std::uint32_t box) {
  const PixelSize size = fit_within(src.width, src.height, box, box);
  return resize_area(src, size.width, size.height);
}

}  // namespace quillet::media
