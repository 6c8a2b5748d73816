// Encoders behind save_jpeg_image and save_thumbnail_image. As in the decoders,
// libjpeg and libpng are driven from functions whose locals a longjmp may skip.

#include <fcntl.h>
#include <unistd.h>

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
#include "platform/unique_fd.h"

namespace quillet::media {

namespace fs = std::filesystem;

namespace {

// The output of one encoder grows by this much at a time.
constexpr std::size_t kEncodeChunk = 64 * 1024;

Error save_error(std::string_view text) { return fail_coded(err::thumbnailSave, text); }

// The target opened for writing (created or truncated). The picture is encoded in
// memory and written here in one go, so that a failed write is told by the
// system's own cause ("File too large", "No space left on device") with the path,
// not by the encoder's guess from a short write.
class OutFile {
 public:
  explicit OutFile(const fs::path& path)
      : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {}
  bool opened() const { return static_cast<bool>(fd_); }
  // Writes every byte and closes; "<path>: <system text>" when either fails.
  Status write_and_close(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failure(errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd_.release()) != 0 && errno != EINTR) return failure(errno);
    return ok_status();
  }

 private:
  Error failure(int os_error) const { return save_error(path_error_text(path_, os_error)); }

  fs::path path_;
  platform::UniqueFd fd_;
};

// ---- JPEG ----

// A libjpeg destination that collects the encoded bytes in `bytes`.
struct JpegMemoryDest {
  jpeg_destination_mgr pub;
  std::string* bytes;
};

// Grows the collected bytes by a chunk; false when no memory is left.
bool grow_by_chunk(std::string& bytes) noexcept {
  try {
    bytes.resize(bytes.size() + kEncodeChunk);
    return true;
  } catch (...) {
    return false;
  }
}

void jpeg_memory_init(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegMemoryDest*>(cinfo->dest);
  dest->bytes->clear();
  if (!grow_by_chunk(*dest->bytes)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  dest->pub.next_output_byte = reinterpret_cast<JOCTET*>(dest->bytes->data());
  dest->pub.free_in_buffer = dest->bytes->size();
}

boolean jpeg_memory_empty(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegMemoryDest*>(cinfo->dest);
  // libjpeg hands the whole buffer over as full, whatever it says is free.
  const std::size_t used = dest->bytes->size();
  if (!grow_by_chunk(*dest->bytes)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  dest->pub.next_output_byte = reinterpret_cast<JOCTET*>(dest->bytes->data() + used);
  dest->pub.free_in_buffer = dest->bytes->size() - used;
  return TRUE;
}

void jpeg_memory_term(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegMemoryDest*>(cinfo->dest);
  dest->bytes->resize(dest->bytes->size() - dest->pub.free_in_buffer);
}

bool run_jpeg_encode(const Raster& rgb, int quality, std::string* out, std::string* error) {
  jpeg_compress_struct cinfo;
  detail::JpegErrors jerr;
  JpegMemoryDest dest{};
  dest.pub.init_destination = jpeg_memory_init;
  dest.pub.empty_output_buffer = jpeg_memory_empty;
  dest.pub.term_destination = jpeg_memory_term;
  dest.bytes = out;
  cinfo.err = detail::use_jpeg_errors(jerr);
  if (setjmp(jerr.jump)) {
    *error = jerr.message;
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  cinfo.dest = &dest.pub;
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

// libpng's write callback: appends to the collected bytes, whose pointer is the
// write's io pointer.
void png_memory_write(png_structp png, png_bytep data, png_size_t length) {
  auto* bytes = static_cast<std::string*>(png_get_io_ptr(png));
  bool appended = true;
  try {
    bytes->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    appended = false;
  }
  if (!appended) png_error(png, "Out of memory while encoding the PNG");
}

void png_memory_flush(png_structp) {}

bool run_png_encode(const Raster& r, std::string* out, std::string* error) {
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
  png_set_write_fn(png, out, png_memory_write, png_memory_flush);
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
  if (!out.opened()) return Error{coded_error_io(err::thumbnailSave, errno)};
  const Raster rgb = flatten_to_rgb8(std::move(raster));
  if (rgb.width == 0 || rgb.height == 0) return save_error("Cannot write a picture without pixels");
  std::string encoded, error;
  if (!run_jpeg_encode(rgb, std::clamp(quality, 1, 100), &encoded, &error)) return save_error(error);
  return out.write_and_close(encoded);
}

Status save_png_image(Raster raster, const fs::path& target) {
  OutFile out(target);
  if (!out.opened()) return Error{coded_error_io(err::thumbnailSave, errno)};
  const Raster r = to_8bit(std::move(raster));
  if (r.width == 0 || r.height == 0) return save_error("Cannot write a picture without pixels");
  std::string encoded, error;
  if (!run_png_encode(r, &encoded, &error)) return save_error(error);
  return out.write_and_close(encoded);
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
