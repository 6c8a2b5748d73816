/*
 * Maps the playback records to JSON and turns the front end's numbers into ones a window and a
 * player can take. Bounds are to be checked in page pixels first, scaled next and made whole
 * pixels last by video_window_rect, which copes with values that scaling has put past the checked
 * limit.
 */
#include "media/native_video/platform/video_records.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "lib/json/record.h"

namespace quillet::media::native_video {

using namespace quillet::json;

QUILLET_JSON_RECORD_DEFINE_WITH(VideoBounds, record_options().strict(),
    field<&Self::x>("x"),
    field<&Self::y>("y"),
    field<&Self::width>("width"),
    field<&Self::height>("height"),
    field<&Self::visible>("visible"));

QUILLET_JSON_RECORD_DEFINE_WITH(VideoUpdate, record_options().strict(),
    field<&Self::bounds>("bounds"),
    field<&Self::paused>("paused"),
    field<&Self::position>("position"),
    field<&Self::muted>("muted"));

QUILLET_JSON_RECORD_DEFINE(NativeVideoState,
    field<&Self::ready>("ready"),
    field<&Self::paused>("paused"),
    field<&Self::muted>("muted"),
    field<&Self::position>("position"),
    field<&Self::duration>("duration"),
    field<&Self::width>("width"),
    field<&Self::height>("height"),
    field<&Self::error>("error"));

namespace {

bool within_limit(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxVideoCoordinate; }

}  // namespace

Status check_video_bounds(const VideoBounds& b) {
  // A negative zero is no negative size: `< 0` lets it pass.
  if (!within_limit(b.x) || !within_limit(b.y) || !within_limit(b.width) || !within_limit(b.height) ||
      b.width < 0 || b.height < 0)
    return fail("Invalid video bounds");
  return {};
}

Status validate_video_bounds(const VideoUpdate& update) {
  if (update.bounds) QTRY(check_video_bounds(*update.bounds));
  // Zero passes and no upper end is set; the duration is not known here.
  if (update.position && (!std::isfinite(*update.position) || *update.position < 0))
    return fail("Invalid video position");
  return {};
}

VideoBounds scale_video_bounds(const VideoBounds& b, double scale_factor) {
  return {b.x * scale_factor, b.y * scale_factor, b.width * scale_factor, b.height * scale_factor, b.visible};
}

namespace {

std::int32_t to_pixel(double v) {
  // Taken first: NaN fails both range tests below and would reach the cast, which is undefined for
  // it.
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

std::optional<PixelRect> video_window_rect(const VideoBounds& b) {
  // Tested before rounding: a width of 0.6 hides the window although it would round to 1. Written
  // as `!(... >= 1)` so that NaN hides it too.
  if (!b.visible || !(b.width >= 1) || !(b.height >= 1)) return std::nullopt;
  return PixelRect{to_pixel(b.x), to_pixel(b.y), to_pixel(b.width), to_pixel(b.height)};
}

std::string seek_position_text(double seconds) {
  // Fixed notation needs 309 digits for the largest doubles and some 330 characters for the
  // smallest, so 400 hold them. No terminating zero is written, hence the string built from both
  // ends.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace quillet::media::native_video
