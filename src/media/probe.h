#pragma once
// Technical data of media files: the size of an image from its header, the
// size, codec, frame rate and duration of a video from ffprobe, and the check
// that a rewritten video still has a readable stream and container.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/helpers.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "tools/tools.h"

namespace quillet::media {

struct MediaProbe {
  std::optional<std::int64_t> duration_ms;
  std::optional<double> frame_rate;
  std::string codec;  // video codec name, or an image's lower-cased extension
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;

  bool operator==(const MediaProbe&) const = default;
};

// Images from their header, videos through ffprobe (looked up in `tools` at each
// call); any other type, and every failure, gives nothing, as does a probe that
// `stop` cuts short.
std::optional<MediaProbe> probe_media(const ToolSearchContext& tools, const std::filesystem::path& path,
                                      models::AssetType asset_type, std::stop_token stop);

// Nothing when ffprobe reads a video stream and a container format; otherwise a
// plain text naming the path ("<path>: ffprobe: <its message>", ...). ffprobe
// not found: "quillet:ffprobeMissing"; cut short by `stop`:
// "quillet:automationPreparationCancelled".
Status probe_video_for_strip(const ToolSearchContext& tools, const std::filesystem::path& path,
                             std::stop_token stop);

// "30000/1001", "25": frames per second; none for empty text, "0/0", a zero
// denominator or text that is no number.
std::optional<double> parse_frame_rate(std::string_view text);
using json::json_int_as_i32;
// A JSON number, or a string holding a decimal number.
std::optional<double> json_number_as_f64(const json::Value* value);

}  // namespace quillet::media
