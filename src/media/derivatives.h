#pragma once
// Full still pictures of assets written as JPEG: the sources of JPEG derivatives
// (at most 6000 pixels a side, quality 94) and the still AI proxy images (at most
// the caller's side, quality 85). PNG sources are decoded directly, EPS sources
// rendered through Ghostscript at a resolution chosen from their bounding box, and
// everything else is turned into a PNG frame by ffmpeg, under a slot of the
// ffmpeg limit, and decoded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"
#include "media/ffmpeg.h"
#include "media/resample.h"
#include "models/catalog/asset.h"

namespace quillet::media {

// A PNG file (by its extension) as a JPEG of quality 94: no orientation, no size
// limit. Another extension: "JPEG creation requires a PNG source".
Status jpeg_derivative_from_png(const std::filesystem::path& source, const std::filesystem::path& output);

// The derivative source of an asset as a JPEG of quality 94, at the asset's
// catalog size where it is known (else the EPS box at 300 dpi, or the decoded
// frame's size), limited to 6000 pixels on the longer side. Without ffmpeg only
// EPS assets work ("quillet:ffmpegMissing"). A stop ends the wait for a slot and
// the renderer: "quillet:automationPreparationCancelled".
Status render_jpeg_derivative_source(FfmpegLimit& limit, const ToolSearchContext& tools,
                                     const std::optional<std::filesystem::path>& ffmpeg, const models::Asset& asset,
                                     const std::filesystem::path& output, std::stop_token stop);

// The still AI proxy image: at most `max_side` pixels on the longer side (0: no
// limit), a JPEG of quality 85. Stopped as render_jpeg_derivative_source.
Status render_ai_proxy_image(FfmpegLimit& limit, const ToolSearchContext& tools,
                             const std::optional<std::filesystem::path>& ffmpeg,
                             const std::filesystem::path& source, const std::filesystem::path& output,
                             std::uint32_t max_side, std::stop_token stop);

// The target size and resolution of an EPS derivative: the catalog size when both
// sides are known and positive, else the box at 300 dpi; at most 6000 a side.
struct EpsDerivativePlan {
  PixelSize target;
  double dpi = 0;
};
EpsDerivativePlan plan_eps_derivative(std::optional<std::int32_t> width, std::optional<std::int32_t> height,
                                      double box_width, double box_height);

// The ffmpeg arguments of a non-EPS derivative: "-vf" "scale=W:H:flags=lanczos"
// only when the catalog size is known (limited to 6000 a side).
std::vector<std::string> derivative_frame_args(const models::Asset& asset, const std::filesystem::path& temporary);

}  // namespace quillet::media
