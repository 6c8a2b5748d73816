#pragma once
// The records of native video playback as the front end sends and receives them,
// and the checks and conversions of rectangles and positions that the commands
// and the player apply to them.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet::media::native_video {

// The player's rectangle, relative to the top-left corner of the window's client
// area: in page pixels as the front end sends it, in window pixels once scaled.
struct VideoBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool visible = false;

  bool operator==(const VideoBounds&) const = default;
};
QUILLET_JSON_RECORD(VideoBounds);

// A partial change of a running player; an absent field leaves its aspect as it is.
struct VideoUpdate {
  std::optional<VideoBounds> bounds;
  std::optional<bool> paused;
  std::optional<double> position;  // seconds from the start
  std::optional<bool> muted;
};
QUILLET_JSON_RECORD(VideoUpdate);

// What every successful command answers.
struct NativeVideoState {
  bool ready = false;
  bool paused = true;
  bool muted = true;
  double position = 0;
  double duration = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<std::string> error;

  bool operator==(const NativeVideoState&) const = default;
};
QUILLET_JSON_RECORD(NativeVideoState);

inline constexpr double kMaxVideoCoordinate = 100000;

// Finite, at most kMaxVideoCoordinate in magnitude, width and height not
// negative; `visible` is not looked at. Fails with "Invalid video bounds".
Status check_video_bounds(const VideoBounds& bounds);
// The bounds of the update (as above) and its position (finite, not negative:
// "Invalid video position").
Status validate_video_bounds(const VideoUpdate& update);

// Page pixels to window pixels: the rectangle times the scale factor.
VideoBounds scale_video_bounds(const VideoBounds& bounds, double scale_factor);

// Where a child window goes for bounds in window pixels: nullopt when it is to be
// hidden (not visible, or narrower or lower than one pixel); otherwise the
// rectangle rounded half away from zero and held in the signed 32-bit range.
struct PixelRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};
std::optional<PixelRect> video_window_rect(const VideoBounds& window_bounds);

// A seek target as libmpv reads it: the shortest decimal text that reads back as
// the same number, without exponent or a trailing ".0" (12, 12.5).
std::string seek_position_text(double seconds);

}  // namespace quillet::media::native_video
