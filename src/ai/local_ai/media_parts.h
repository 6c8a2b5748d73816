#pragma once
// Media as chat content parts for a local AI server: a JPEG file becomes one
// base64 data-URL image part; an MP4 video becomes a fixed explanation followed by
// one JPEG contact sheet of six frames (three columns, two rows, 16-pixel gray
// gutters), built from separate ffmpeg seeks (run side by side) in a working folder of its own that
// is gone again when the call returns.

#include <array>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "lib/result.h"
#include "media/ffmpeg.h"
#include "media/raster.h"

namespace quillet {
class Services;
}

namespace quillet::ai::local_ai {

// Sent unchanged before every contact sheet.
inline constexpr std::string_view kLocalAiContactSheetText =
    "This video is shown as ONE contact sheet of six separate frames in time order, left to right, top to "
    "bottom, divided by gray gutters. The top-left frame is the first frame of the video; the others follow at "
    "equal steps to its end. Every frame keeps the video's aspect ratio, so tall frames mean a vertical video. "
    "No audio is provided and still frames cannot show motion reliably: describe only what the frames show, do "
    "not infer sound, and name a camera move or speed effect (panning, zoom, timelapse, slow motion) only when "
    "the frames clearly show it.";

inline constexpr std::uintmax_t kLocalAiMaxImageBytes = 16u * 1024 * 1024;
inline constexpr int kContactSheetFrames = 6;
inline constexpr std::uint32_t kContactSheetGutter = 16;
inline constexpr std::string_view kContactSheetFileName = "contact-sheet.jpg";
// Landscape and square frames fit 768 x 512, portrait ones 512 x 768; never enlarged.
inline constexpr std::string_view kContactSheetScaleFilter =
    "scale=w=min(if(gte(iw\\,ih)\\,768\\,512)\\,iw):h=min(if(gte(iw\\,ih)\\,512\\,768)\\,ih)"
    ":force_original_aspect_ratio=decrease";

// {"type":"text","text":...}.
json::Value local_ai_text_part(std::string_view text);

// {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,..."}} of a file
// of 1 byte to 16 MiB. Fails with localAiMediaFailed: with the system's text when
// the file cannot be examined or read, without detail when its size is out of range.
Result<json::Value> local_ai_image_part(const std::filesystem::path& path);

// The content parts of one media file, chosen by its extension (ASCII case
// ignored): "jpg"/"jpeg" one image part; "mp4" the explanation text part and the
// image part of its contact sheet; anything else localAiMediaFailed. Without
// ffmpeg: err::automation_ffmpeg_missing. A token that fires first or during the work
// gives automationPreparationCancelled. Blocking: run it on the blocking pool.
Result<json::Array> local_ai_media_parts(Services& services, const std::filesystem::path& path,
                                         std::stop_token token);

// The seek times of the six frames in seconds: evenly from 0 to shortly before the
// end (the duration less 5 % of it, at most 0.5 s).
std::array<double, kContactSheetFrames> contact_sheet_frame_times(std::int64_t duration_ms);

// The ffmpeg arguments of one frame try. Paths go in as their bytes.
std::vector<std::string> contact_sheet_frame_args(const std::filesystem::path& video, double seconds,
                                                  const std::filesystem::path& frame);

// The sheet of six 8-bit RGB frames: cells of the largest width W and largest
// height H, black behind each centred frame, gray (128) gutters, no border.
media::Raster compose_contact_sheet(const std::vector<media::Raster>& frames);

// Extracts the six frames into `folder` (a failed seek is tried again 1 s earlier)
// and writes "contact-sheet.jpg" there at quality 90; its path. The frames are
// taken at once as far as the ffmpeg limit allows, yet the outcome is that of
// taking them one after another: the same sheet, and the first frame that fails
// decides the error. An error of the ffmpeg runner (launch, slot wait, a stop of
// `cancel`) ends it with that error; every other failure gives `failure_text`.
Result<std::filesystem::path> local_ai_video_contact_sheet(media::FfmpegLimit& limit,
                                                           const std::filesystem::path& ffmpeg,
                                                           const std::filesystem::path& video,
                                                           const std::filesystem::path& folder,
                                                           std::int64_t duration_ms,
                                                           std::stop_token cancel,
                                                           std::string_view failure_text);

}  // namespace quillet::ai::local_ai
