#pragma once
// A libmpv player drawing into a child window, with the state the commands
// report. libmpv is loaded at run time from the runtime library's path; the
// player, its window and every libmpv call belong to the one thread that made it.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "lib/result.h"
#include "media/native_video/platform/video_records.h"
#include "media/native_video/platform/window_host.h"

namespace quillet::media::native_video {

class MpvPlayer;

struct MpvPlayerDeleter {
  void operator()(MpvPlayer* player) const;
};
using MpvPlayerPtr = std::unique_ptr<MpvPlayer, MpvPlayerDeleter>;

// The child window, the library and its entry points, the player configured to
// show the picture alone and take no input, the file loading; `page_bounds` times
// `scale_factor` places the window. Fails with the first failing step's text,
// having released what it had made.
Result<MpvPlayerPtr> create_mpv_player(VideoWindowHost& windows, std::uint64_t parent,
                                       const std::filesystem::path& library, const std::filesystem::path& video,
                                       const VideoBounds& page_bounds, double scale_factor, bool autoplay);

const NativeVideoState& player_state(const MpvPlayer& player);
bool player_window_exists(MpvPlayer& player);

// Handles pending window messages and libmpv events (without waiting).
void pump_native_video_events(MpvPlayer& player);

// Bounds (window pixels), pause, mute and seek, in that order; the first failing
// step's text. A seek is answered once libmpv has finished it.
Status apply_native_video_update(MpvPlayer& player, const VideoUpdate& update);

}  // namespace quillet::media::native_video
