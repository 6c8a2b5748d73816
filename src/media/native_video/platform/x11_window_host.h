#pragma once
// Child windows on X11. Each child has a display connection of its own, opened
// on the player thread that makes it; its XID is what the player draws into.

#include "media/native_video/platform/window_host.h"

namespace quillet::media::native_video {

class X11VideoWindowHost : public VideoWindowHost {
 public:
  Result<std::unique_ptr<VideoChildWindow>> create_child(std::uint64_t parent) override;
};

}  // namespace quillet::media::native_video
