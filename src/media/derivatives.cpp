#include "media/derivatives.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/errors.h"
#include "lib/path_keys.h"
#include "media/eps.h"
#include "media/image_codec.h"

namespace quillet::media {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDerivativeMaxSide = 6000;
constexpr int kDerivativeQuality = 94;
constexpr int kProxyQuality = 85;

bool is_eps(const fs::path& path) { return lower_extension(path) == "eps"; }

// The asset's catalog size when both sides are known and positive.
std::optional<PixelSize> catalog_size(std::optional<std::int32_t> width, std::optional<std::int32_t> height) {
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  return PixelSize{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

std::uint32_t points_at_300_dpi(double points) {
  const double px = std::round(points * 300.0 / 72.0);
  if (!(px >= 1.0)) return 1;
  if (px >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(px);
}

DecodeOptions frame_decode() {
  DecodeOptions options;
  options.apply_orientation = false;
  return options;
}

Raster resize_to(Raster raster, PixelSize size) {
  if (raster.width == size.width && raster.height == size.height) return raster;
  return resize_filtered(raster, size.width, size.height, ResizeFilter::Lanczos3);
}

}  // namespace

Status jpeg_derivative_from_png(const fs::path& source, const fs::path& output) {
  if (lower_extension(source) != "png") return fail("JPEG creation requires a PNG source");
  DecodeOptions as_png;
  as_png.apply_orientation = false;
  as_png.format = ImageFormat::Png;
  Raster raster = QTRY(decode_image_file(source, as_png));
  return save_jpeg_image(std::move(raster), output, kDerivativeQuality);
}

EpsDerivativePlan plan_eps_derivative(std::optional<std::int32_t> width, std::optional<std::int32_t> height,
                                      double box_width, double box_height) {
  PixelSize target = catalog_size(width, height)
                         .value_or(PixelSize{points_at_300_dpi(box_width), points_at_300_dpi(box_height)});
  target = limit_longer_side(target.width, target.height, kDerivativeMaxSide);
  const double longer_box = std::max(box_width, box_height);
  const double longer_target = std::max(target.width, target.height);
  const double dpi = longer_box > 0 ? std::clamp(longer_target * 72.0 / longer_box, 24.0, 1200.0) : 300.0;
  return {target, dpi};
}

std::vector<std::string> derivative_frame_args(const models::Asset& asset, const fs::path& temporary) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y",       "-threads", "1",
                                   "-i",           asset.full_path, "-an",   "-frames:v", "1"};
  if (auto size = catalog_size(asset.width, asset.height)) {
    const PixelSize limited = limit_longer_side(size->width, size->height, kDerivativeMaxSide);
    args.push_back("-vf");
    args.push_back(fmt::format("scale={}:{}:flags=lanczos", limited.width, limited.height));
  }
  args.push_back(temporary.native());
  return args;
}

Status render_jpeg_derivative_source(FfmpegLimit& limit, const ToolSearchContext& tools,
                                     const std::optional<fs::path>& ffmpeg, const models::Asset& asset,
                                     const fs::path& output, std::stop_token stop) {
  const fs::path source = asset.full_path;
  if (is_eps(source)) {
    const EpsBox box = QTRY(read_eps_bounding_box(source));
    const EpsDerivativePlan plan = plan_eps_derivative(asset.width, asset.height, box.width, box.height);
    Raster page = QTRY(render_postscript_page(tools, source, plan.dpi, std::move(stop)));
    return save_jpeg_image(resize_to(std::move(page), plan.target), output, kDerivativeQuality);
  }
  if (!ffmpeg) return fail_code_only(err::ffmpegMissing);
  // The slot is held through decoding and saving; the frame goes before it.
  FfmpegSlot slot = QTRY(acquire_ffmpeg_slot(limit, stop));
  const RemoveOnExit frame_file(temporary_frame_path(output));
  const ToolOutput run = QTRY(run_tool(*ffmpeg, derivative_frame_args(asset, frame_file.path()), stop,
                                       coded_error_code_only(err::automationPreparationCancelled)));
  if (run.status != 0) return fail(ffmpeg_failure_text(run.stderr_bytes));
  Raster frame = QTRY(decode_image_file(frame_file.path(), frame_decode()));
  return save_jpeg_image(limit_derivative_size(std::move(frame)), output, kDerivativeQuality);
}

Status render_ai_proxy_image(FfmpegLimit& limit, const ToolSearchContext& tools, const std::optional<fs::path>& ffmpeg,
                             const fs::path& source, const fs::path& output, std::uint32_t max_side,
                             std::stop_token stop) {
  Raster picture;
  if (is_eps(source)) {
    picture = QTRY(render_eps_for_size(tools, source, max_side, std::move(stop)));
  } else {
    if (!ffmpeg) return fail_code_only(err::ffmpegMissing);
    const RemoveOnExit frame_file(temporary_frame_path(output));
    const auto args = build_ffmpeg_thumbnail_args(source, frame_file.path(), models::AssetType::Image, max_side,
                                                  false);
    Result<ToolOutput> run = run_ffmpeg_for_preparation(limit, *ffmpeg, args, std::move(stop));
    if (!run.ok()) return run.take_error();
    if (run->status != 0) return fail(ffmpeg_failure_text(run->stderr_bytes));
    picture = QTRY(decode_image_file(frame_file.path(), frame_decode()));
  }
  PixelSize size{std::max<std::uint32_t>(picture.width, 1), std::max<std::uint32_t>(picture.height, 1)};
  if (max_side != 0) size = limit_longer_side(picture.width, picture.height, max_side);
  return save_jpeg_image(resize_to(std::move(picture), size), output, kProxyQuality);
}

}  // namespace quillet::media
