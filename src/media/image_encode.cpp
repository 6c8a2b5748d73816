// Encoders behind save_jpeg_image and save_thumbnail_image. As in the decoders,
// libjpeg and libpng are driven from functions whose locals a longjmp may skip.

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "lib/errors.h"
#include "lib/path_keys.h"
#include "media/codec_errors.h"
#include "media/image_codec.h"

namespace quillet::media {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBuffer = 8192;

Error save_error(std::string_view text) { return fail_coded(err::thumbnailSave, text); }

// The target opened for writing (created or truncated), buffered by 8192 bytes.
class OutFile {
 public:
  explicit OutFile(const fs::path& path) : f_(std::fopen(path.c_str(), "wb")) {
    if (f_ != nullptr) std::setvbuf(f_, nullptr, _IOFBF, kWriteBuffer);
  }
  ~OutFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  std::FILE* get() const { return f_; }
  // Flushes and closes; the error of either.
  Status close() {
    std::FILE* f = std::exchange(f_, nullptr);
    if (std::fflush(f) != 0 || std::ferror(f)) {
      int e = errno;
      std::fclose(f);
      return Error{coded_error_io(err::thumbnailSave, e)};
    }
    if (std::fclose(f) != 0) return Error{coded_error_io(err::thumbnailSave, errno)};
    return ok_status();
  }

 private:
  std::FILE* f_;
};

// ---- JPEG ----

bool run_jpeg_encode(const Raster& rgb, int quality, std::FILE* out, std::string* error) {
  jpeg_compress_struct cinfo;
  detail::JpegErrors jerr;
  cinfo.err = detail::use_jpeg_errors(jerr);
  if (setjmp(jerr.jump)) {
    *error = jerr.message;
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = rgb.width;
  cinfo.image_height = rgb.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(rgb.width) * 3;
  const std::uint8_t* base = rgb.u8.data();
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(base + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---- PNG ----

bool run_png_encode(const Raster& r, std::FILE* out, std::string* error) {
  detail::PngErrors st;
  st.message[0] = '\0';
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, detail::png_error_jump, detail::png_quiet);
  if (png == nullptr) {
    *error = "Cannot create the PNG encoder";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    *error = "Cannot create the PNG encoder";
    return false;
  }
  if (setjmp(st.jump)) {
    *error = st.message;
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, out);
  static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, r.width, r.height, 8, kTypes[r.channels() - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(r.width) * r.channels();
  for (std::uint32_t y = 0; y < r.height; ++y)
    png_write_row(png, r.u8.data() + y * stride);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Status save_jpeg_image(Raster raster, const fs::path& target, int quality) {
  OutFile out(target);
  if (out.get() == nullptr) return Error{coded_error_io(err::thumbnailSave, errno)};
  const Raster rgb = flatten_to_rgb8(std::move(raster));
  if (rgb.width == 0 || rgb.height == 0) return save_error("Cannot write a picture without pixels");
  std::string error;
  if (!run_jpeg_encode(rgb, std::clamp(quality, 1, 100), out.get(), &error)) return save_error(error);
  return out.close();
}

Status save_png_image(Raster raster, const fs::path& target) {
  OutFile out(target);
  if (out.get() == nullptr) return Error{coded_error_io(err::thumbnailSave, errno)};
  const Raster r = to_8bit(std::move(raster));
  if (r.width == 0 || r.height == 0) return save_error("Cannot write a picture without pixels");
  std::string error;
  if (!run_png_encode(r, out.get(), &error)) return save_error(error);
  return out.close();
}

bool is_png_target(const fs::path& target) { return lower_extension(target) == "png"; }

Status save_thumbnail_image(Raster raster, const fs::path& target, std::uint32_t size) {
  return save_fitted_image(std::move(raster), target, size, true, 85);
}

namespace {

Raster fit_for_saving(Raster raster, std::uint32_t box, bool enlarge) {
  if (!enlarge && raster.width <= box && raster.height <= box) return raster;
  return fit_into_box(raster, box);
}

}  // namespace

Status save_fitted_image(Raster raster, const fs::path& target, std::uint32_t box, bool enlarge,
                         int jpeg_quality) {
  if (!is_png_target(target)) {
    // Alpha travels through the reduction and is composited over white when
    // the JPEG is written.
    return save_jpeg_image(fit_for_saving(to_8bit(std::move(raster)), box, enlarge), target, jpeg_quality);
  }
  if (!raster.has_alpha()) return save_png_image(fit_for_saving(to_8bit(std::move(raster)), box, enlarge), target);
  // Reduced premultiplied, so fully transparent pixels lend no colour to the
  // visible ones beside them.
  Raster rgba = to_rgba8(std::move(raster));
  premultiply_rgba8(rgba);
  Raster fitted = fit_for_saving(std::move(rgba), box, enlarge);
  unpremultiply_rgba8(fitted);
  return save_png_image(std::move(fitted), target);
}

Raster limit_derivative_size(Raster raster) {
  const PixelSize size = limit_longer_side(raster.width, raster.height, 6000);
  if (size.width == raster.width && size.height == raster.height) return raster;
  return resize_filtered(raster, size.width, size.height, ResizeFilter::Lanczos3);
}

}  // namespace quillet::media
