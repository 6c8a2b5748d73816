#pragma once
// Child windows on X11. Each child has a display connection of its own, opened
// on the player thread that makes it; its XID is what the player draws into.

#include <string>
#include <utility>

#include "media/native_video/platform/window_host.h"

namespace quillet::media::native_video {

class X11VideoWindowHost : public VideoWindowHost {
 public:
  // On the display of that name (the DISPLAY variable's value).
  explicit X11VideoWindowHost(std::string display_name) : display_name_(std::move(display_name)) {}
  Result<std::unique_ptr<VideoChildWindow>> create_child(std::uint64_t parent) override;

 private:
  const std::string display_name_;
};

}  // namespace quillet::media::native_video
