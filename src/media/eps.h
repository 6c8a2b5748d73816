#pragma once
// Rasters of vector files. EPS files are read as plain PostScript or as DOS
// binary EPS (a 30-byte header naming a PostScript section and an optional TIFF
// preview), measured by their bounding-box comments and rendered by Ghostscript
// ("gs", or the file QUILLET_GS_PATH names), one process per render, the page
// cropped to the bounding box. Thumbnails prefer a preview the file carries (the
// TIFF section, then an EPSI bitmap) over rendering; vector files that are not
// EPS are thumbnailed by ffmpeg.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "media/ffmpeg.h"
#include "media/raster.h"

namespace quillet::media {

// The PostScript of an EPS file: the section a DOS binary EPS header names, or
// the whole file. Errors: imageOpen (reading), thumbnailCreate "invalid DOS EPS
// PostScript range".
Result<std::string> dos_eps_postscript_range(const std::filesystem::path& path);

struct EpsBox {
  double width = 0;  // points
  double height = 0;
};

// Width and height of the first usable %%HiResBoundingBox: anywhere in the file,
// else of the first usable %%BoundingBox: ("(atend)" lines are passed over, so a
// trailer box is found). Error: thumbnailCreate "EPS bounding box is missing or
// invalid".
Result<EpsBox> read_eps_bounding_box(const std::filesystem::path& path);

// The first page Ghostscript renders at `dpi`, as RGBA8. A file that produces no
// page is run once more with "showpage" appended. Errors: thumbnailCreate
// "PostScript renderer: <gs's message>" and "PostScript renderer produced no page".
// Ghostscript is looked up through `tools` on every call. A stop kills it:
// "quillet:automationPreparationCancelled".
Result<Raster> render_postscript_page(const ToolSearchContext& tools, const std::filesystem::path& path, double dpi,
                                      std::stop_token stop);

// Rendered at about 1.35 times `target` pixels on the longer side (24 to 600
// dpi; 96 without a bounding box). Callers fit the raster afterwards.
Result<Raster> render_eps_for_size(const ToolSearchContext& tools, const std::filesystem::path& path,
                                   std::uint32_t target, std::stop_token stop);

// The resolution render_eps_for_size uses for a box whose longer side is
// `span` points (none: no usable box).
double eps_render_dpi(std::optional<double> span, std::uint32_t target);

// A vector thumbnail written to `target` (save_thumbnail_image, or ffmpeg for
// vector files that are not EPS, which alone need `ffmpeg` and a slot).
Status render_vector_thumbnail(FfmpegLimit& limit, const ToolSearchContext& tools,
                               const std::optional<std::filesystem::path>& ffmpeg,
                               const std::filesystem::path& source, const std::filesystem::path& target,
                               std::uint32_t size, std::stop_token stop);

// The preview a thumbnail prefers to rendering: the TIFF section of a DOS binary
// EPS, else an EPSI bitmap; none when neither is usable. Errors: imageOpen.
Result<std::optional<Raster>> read_eps_preview(const std::filesystem::path& path);

// "%%BeginPreview: width height depth lines" of an EPSI preview.
struct EpsiHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 0;
  std::uint32_t lines = 0;
};
// The header of one line (trimmed first), or none when the line is no valid one.
std::optional<EpsiHeader> parse_epsi_header(std::string_view line);

}  // namespace quillet::media
