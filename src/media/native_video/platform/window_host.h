#pragma once
// The windows of native playback: the calling window (the front end's window
// that a player is laid over) and the child window a player draws into. The X11
// host serves the program; tests use a recording host.

#include <cstdint>
#include <memory>
#include <string>

#include "lib/result.h"
#include "media/native_video/platform/video_records.h"

namespace quillet::media::native_video {

// The window that a command came from.
class HostWindow {
 public:
  virtual ~HostWindow() = default;
  virtual std::string label() const = 0;
  // Its native handle (the parent of the players' child windows).
  virtual Result<std::uint64_t> native_handle() = 0;
  // Physical pixels per page pixel.
  virtual Result<double> scale_factor() = 0;
};

// A child window owned by one player thread: made, used and destroyed (by the
// destructor) on that thread alone.
class VideoChildWindow {
 public:
  virtual ~VideoChildWindow() = default;
  // What the player is told to draw into.
  virtual std::uint64_t handle() const = 0;
  // Moves and resizes it (window pixels, relative to the parent) and shows it
  // above its siblings without taking the focus.
  virtual void place(const PixelRect& rect) = 0;
  virtual void hide() = 0;
  // False once the window is gone (its parent was closed).
  virtual bool exists() = 0;
  // Handles the window system's pending messages for this window.
  virtual void pump() = 0;
};

class VideoWindowHost {
 public:
  virtual ~VideoWindowHost() = default;
  // A hidden 1 x 1 child of `parent` at 0, 0; the window system's text on failure.
  virtual Result<std::unique_ptr<VideoChildWindow>> create_child(std::uint64_t parent) = 0;
};

// Shows the window at the rectangle or hides it, for bounds in window pixels.
void place_video_window(VideoChildWindow& window, const VideoBounds& window_bounds);

}  // namespace quillet::media::native_video
