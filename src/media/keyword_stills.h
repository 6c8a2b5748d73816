#pragma once
// Small stills for the AI runs: the picture the keyword runs send for an asset
// (at most 512 pixels a side: a photo as JPEG, a video's middle frame, a rendered
// vector file), and the reduced JPEG of a photo that the AI proxies share. The
// caller names and owns the output file; nothing is cached here. Errors are plain
// texts that start with a translation key (err::automation_image_decode).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "media/ffmpeg.h"
#include "media/resample.h"
#include "models/catalog/asset.h"
#include "tools/tools.h"

namespace quillet::media {

// err::automation_image_encode and the encoder's error.
std::string image_encode_error_text(std::string_view error);

// The photo decoded, fitted within max_side x max_side with `filter` when a side
// is larger (never enlarged), and written as a JPEG of quality 85 without any
// metadata of the source.
Status encode_still_jpeg(const std::filesystem::path& source, const std::filesystem::path& output,
                         std::uint32_t max_side, ResizeFilter filter);

// "-y" "-ss" <seek> "-i" <source> "-frames:v" "1" "-vf" <fit into 512> "-q:v" "3" <output>;
// the seek is the middle of a known positive duration, else 0, with three decimals.
std::vector<std::string> keyword_still_video_args(const std::filesystem::path& source,
                                                  const std::filesystem::path& output,
                                                  std::optional<std::int64_t> duration_ms);

// The keyword still of the asset at `output`; `cancel` ends the run (before it,
// and while a video waits for or runs ffmpeg).
Status prepare_ai_media_proxy(FfmpegLimit& limit, const ToolSearchContext& tools, const models::Asset& asset,
                              const std::filesystem::path& output, std::stop_token cancel);

}  // namespace quillet::media
