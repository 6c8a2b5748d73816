/*
 * Makes one small JPEG of a catalog asset by a route that depends on its type: a photo is decoded,
 * shrunk and encoded in process, a video gives one frame through ffmpeg, and a vector file goes to
 * the AI proxy renderer. The stop token is checked once before any work and then handed to the
 * video and vector routes, while a photo that has begun runs to its end.
 */
#include "media/keyword_stills.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/errors.h"
#include "lib/text.h"
#include "media/derivatives.h"
#include "media/image_codec.h"

namespace quillet::media {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kKeywordStillSide = 512;

// Trimming first keeps a final newline from making the last line empty: "a\nb\n" gives "b". Text
// without a line break comes back whole.
std::string last_line(std::string_view bytes) {
  std::string text = trim_unicode_whitespace(utf8_lossy(bytes));
  const auto nl = text.find_last_of("\r\n");
  return nl == std::string::npos ? text : trim_unicode_whitespace(std::string_view(text).substr(nl + 1));
}

}  // namespace

std::string image_encode_error_text(std::string_view error) {
  return bare_error(err::automation_image_encode, error);
}

Status encode_still_jpeg(const fs::path& source, const fs::path& output, std::uint32_t max_side,
                         ResizeFilter filter) {
  auto decoded = decode_image_file(source);
  if (!decoded) return fail_bare(err::automation_image_decode, decoded.error());
  Raster raster = std::move(decoded).value();
  // One side above the limit is enough; at a limit of 512, a 512 x 300 picture skips the resize
  // and keeps its pixels.
  if (raster.width > max_side || raster.height > max_side) {
    const PixelSize fitted = limit_longer_side(raster.width, raster.height, max_side);
    raster = resize_filtered(raster, fitted.width, fitted.height, filter);
  }
  // The file is made first, so that a folder that refuses it is told apart from
  // an encoder failure.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // By now O_TRUNC has emptied any earlier file at this path.
  if (fd < 0) return fail_bare(err::automation_image_create, path_error_text(output, errno));
  ::close(fd);
  if (Status saved = save_jpeg_image(std::move(raster), output, 85); !saved)
    return fail(image_encode_error_text(saved.error()));
  return {};
}

std::vector<std::string> keyword_still_video_args(const fs::path& source, const fs::path& output,
                                                  std::optional<std::int64_t> duration_ms) {
  // Milliseconds over 2000 are half the length in seconds: 9000 ms seeks to 4.500.
  const double seek = duration_ms && *duration_ms > 0 ? static_cast<double>(*duration_ms) / 2000.0 : 0.0;
  // With "-ss" before "-i", ffmpeg seeks in the input instead of decoding everything up to that
  // point. The escaped commas belong to min(); bare ones would end the filter. A 1920 x 1080 frame
  // becomes 512 x 288.
  return {"-y", "-ss", fmt::format("{:.3f}", seek), "-i", source.native(), "-frames:v", "1", "-vf",
          fmt::format("scale=w=min({0}\\,iw):h=min({0}\\,ih):force_original_aspect_ratio=decrease", kKeywordStillSide),
          "-q:v", "3", output.native()};
}

Status prepare_ai_media_proxy(FfmpegLimit& limit, const ToolSearchContext& tools, const models::Asset& asset,
                              const fs::path& output, std::stop_token cancel) {
  if (cancel.stop_requested()) return fail_code_only(err::automationPreparationCancelled);
  const fs::path source(asset.full_path);
  switch (asset.asset_type) {
    case models::AssetType::Image:
      return encode_still_jpeg(source, output, kKeywordStillSide, ResizeFilter::Triangle);
    case models::AssetType::Video: {
      const auto ffmpeg = locate_tool(kFfmpegFileName, kFfmpegPathVar, tools);
      if (!ffmpeg) return fail_bare(err::automation_ffmpeg_missing);
      const ToolOutput run = QTRY(run_ffmpeg_for_preparation(
          limit, *ffmpeg, keyword_still_video_args(source, output, asset.duration_ms), cancel));
      std::error_code ec;
      // A zero status is not enough, since ffmpeg can end normally without having written a frame.
      if (run.status == 0 && fs::is_regular_file(output, ec)) return {};
      return fail_bare(err::automation_ffmpeg_failed, last_line(run.stderr_bytes));
    }
    case models::AssetType::Vector: {
      const auto ffmpeg = locate_tool(kFfmpegFileName, kFfmpegPathVar, tools);
      // Unlike for a video, a missing ffmpeg is no error here; the renderer gets the empty result.
      if (Status made = render_ai_proxy_image(limit, tools, ffmpeg, source, output, kKeywordStillSide, cancel); !made) {
        // Asked first, so that a render cut short by the stop is reported as cancelled and not as
        // a broken file.
        if (cancel.stop_requested()) return fail_code_only(err::automationPreparationCancelled);
        return fail_bare(err::automation_vector_render, made.error());
      }
      return {};
    }
    default:
      return fail_bare(err::automation_unknown_media_type);
  }
}

}  // namespace quillet::media
