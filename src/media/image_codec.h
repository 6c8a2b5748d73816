#pragma once
// Reading picture files into rasters and writing rasters as JPEG or PNG: the
// four picture operations every thumbnail, preview, derivative and AI image goes
// through, and the smaller pieces they are made of.
//
// Decoders: JPEG (libjpeg-turbo; CMYK and YCCK through the embedded ICC profile
// with lcms2, plain inversion without one), PNG (libpng), TIFF (libtiff), WebP
// (libwebp, EXIF through its demuxer) and BMP (stb_image). Orientation comes from
// the EXIF block of JPEG, PNG and WebP files (libexif) and from a TIFF's own tag.
//
// Errors are coded: `imageOpen` (the file cannot be opened), `imageFormat` (it
// cannot be read), `imageDecode` (no decoder for it, or the decoder failed) and
// `thumbnailSave` (writing a picture file failed), each with the underlying text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/result.h"
#include "media/raster.h"
#include "media/resample.h"

namespace quillet::media {

enum class ImageFormat { Jpeg, Png, Tiff, Webp, Bmp };

// The format the leading bytes announce, or none.
std::optional<ImageFormat> sniff_image_format(std::string_view head);
// The format a file-name extension names (ASCII case ignored), or none.
std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& path);

// A decoded picture larger than this is refused before anything is allocated.
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{1} << 30;

struct DecodeOptions {
  // Apply the EXIF orientation the file carries.
  bool apply_orientation = true;
  // Decode as this format without looking at the content.
  std::optional<ImageFormat> format;
  // JPEG only: decode at the smallest DCT scale (1/8, 1/4, 1/2, 1) whose result
  // is at least this large on both sides.
  std::optional<PixelSize> jpeg_reduce_to;
};

// Format from the content, else from the extension; the EXIF orientation applied;
// the raster in the file's own layout. The file is read as the decoder asks for
// it, never whole up front: a file whose first bytes are no picture fails after
// its first block, and nothing past the picture's end is read. WebP, which
// libwebp takes in one piece, is read to the size its RIFF header states, and
// refused when that is above kMaxDecodedBytes.
Result<Raster> decode_image_file(const std::filesystem::path& path);
Result<Raster> decode_image_file(const std::filesystem::path& path, const DecodeOptions& options);
// A picture held in memory, its format taken from the content alone; no
// orientation is applied.
Result<Raster> decode_image_bytes(std::string_view bytes);

// The raster as a baseline JPEG (alpha composited over white), replacing the
// target; written through an 8192-byte buffer.
Status save_jpeg_image(Raster raster, const std::filesystem::path& target, int quality);
// The raster as an 8-bit PNG (gray, gray+alpha, RGB or RGBA as it has channels),
// default compression and filtering, replacing the target.
Status save_png_image(Raster raster, const std::filesystem::path& target);

// True when the file-name extension is "png" in any ASCII case.
bool is_png_target(const std::filesystem::path& target);

// Fits the raster into a size x size box (enlarging too) and writes it: a PNG
// target keeps alpha (reduced premultiplied, so transparent edges get no dark
// fringe); any other target is a JPEG of quality 85.
Status save_thumbnail_image(Raster raster, const std::filesystem::path& target, std::uint32_t size);
// The same fitting and writing with a choice: `enlarge` false leaves a raster
// that already fits as it is; JPEG targets get `jpeg_quality`.
Status save_fitted_image(Raster raster, const std::filesystem::path& target, std::uint32_t box, bool enlarge,
                         int jpeg_quality);

// At most 6000 pixels on the longer side (Lanczos3); a smaller raster unchanged.
Raster limit_derivative_size(Raster raster);

// Width and height from the file header without decoding pixels (JPEG SOF, PNG
// IHDR, TIFF IFD0, WebP, BMP), as stored (no orientation); none when the file
// cannot be read or is none of these.
std::optional<PixelSize> probe_image_dimensions(const std::filesystem::path& path);

}  // namespace quillet::media
