// Decoders behind decode_image_file. libjpeg and libpng report errors by
// longjmp: each of their calls sits in a function of plain C-like locals whose
// outputs live in the caller's frame, so a jump never skips a destructor.
//
// A file is never read whole up front: the decoders pull bytes as they need them,
// so a file that is no picture fails after its first block, and a picture
// followed by anything else is read only as far as the picture goes.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <lcms2.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "lib/errors.h"
#include "lib/path_keys.h"
#include "media/codec_errors.h"
#include "media/image_codec.h"
#include "platform/unique_fd.h"

namespace quillet::media {

namespace fs = std::filesystem;

std::optional<ImageFormat> sniff_image_format(std::string_view h) {
  auto starts = [&](std::string_view magic) { return h.substr(0, magic.size()) == magic; };
  if (starts("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
      starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4)))
    return ImageFormat::Tiff;
  if (h.size() >= 12 && starts("RIFF") && h.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  if (starts("BM")) return ImageFormat::Bmp;
  return std::nullopt;
}

std::optional<ImageFormat> image_format_from_extension(const fs::path& path) {
  const std::string ext = lower_extension(path);
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") return ImageFormat::Jpeg;
  if (ext == "png") return ImageFormat::Png;
  if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
  if (ext == "webp") return ImageFormat::Webp;
  if (ext == "bmp" || ext == "dib") return ImageFormat::Bmp;
  return std::nullopt;
}

namespace {

// What a decoder reads from: bytes in memory, or an open file read forward
// through one block buffer. A seek inside the buffer costs nothing; any other
// moves the file offset, so skipped data is never read. The first read or seek
// failure is kept, and nothing is read after it.
class Input {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;

  explicit Input(std::string_view bytes) : memory_(bytes), in_memory_(true), size_(bytes.size()) {}
  // `fd` stays the caller's.
  explicit Input(int fd) : fd_(fd), buffer_(std::make_unique<char[]>(kBlock)) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = static_cast<std::uint64_t>(st.st_size);
      size_known_ = true;
    }
  }

  // Up to n bytes from the current position; fewer only at the end or after a failure.
  std::size_t read(void* out, std::size_t n) {
    auto* to = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < n) {
      if (in_memory_) {
        if (pos_ >= size_) break;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, size_ - pos_));
        std::memcpy(to + done, memory_.data() + pos_, take);
        done += take;
        pos_ += take;
        continue;
      }
      if (buffered()) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(n - done, buffer_start_ + buffer_size_ - pos_));
        std::memcpy(to + done, buffer_.get() + (pos_ - buffer_start_), take);
        done += take;
        pos_ += take;
        continue;
      }
      if (n - done >= kBlock) {  // large reads go straight to the caller
        const std::size_t got = read_file_at(pos_, to + done, n - done);
        if (got == 0) break;
        done += got;
        pos_ += got;
        continue;
      }
      if (!fill()) break;
    }
    return done;
  }

  // The bytes from the current position to the end of what is at hand (all of
  // it in memory, the rest of the block from a file), moving past them; empty at
  // the end or after a failure. Valid until the next call.
  std::string_view next_chunk() {
    if (in_memory_) {
      const std::uint64_t from = std::min(pos_, size_);
      pos_ = std::max(pos_, size_);
      return memory_.substr(static_cast<std::size_t>(from));
    }
    if (!buffered() && !fill()) return {};
    const std::size_t at = static_cast<std::size_t>(pos_ - buffer_start_);
    const std::string_view chunk(buffer_.get() + at, buffer_size_ - at);
    pos_ += chunk.size();
    return chunk;
  }

  void seek(std::uint64_t offset) { pos_ = offset; }
  void skip(std::uint64_t n) { pos_ += n; }
  std::uint64_t tell() const { return pos_; }
  // The bytes in memory, or the size of a regular file; 0 when not known (a pipe).
  std::uint64_t size() const { return size_; }
  // True at or past the end (for a pipe: once a read found nothing more).
  bool at_end() const { return in_memory_ || size_known_ ? pos_ >= size_ : at_end_; }
  // The errno of the first failure, or 0.
  int failure() const { return failure_; }
  // The bytes themselves when the input is in memory.
  std::optional<std::string_view> memory() const { return in_memory_ ? std::optional(memory_) : std::nullopt; }

 private:
  bool buffered() const { return pos_ >= buffer_start_ && pos_ - buffer_start_ < buffer_size_; }

  // One block from the current position into the buffer.
  bool fill() {
    const std::size_t got = read_file_at(pos_, buffer_.get(), kBlock);
    buffer_start_ = pos_;
    buffer_size_ = got;
    return got > 0;
  }

  // One read(2) of up to n bytes at `offset`, moving the file offset there first
  // when it is elsewhere; 0 at the end or on failure.
  std::size_t read_file_at(std::uint64_t offset, char* out, std::size_t n) {
    if (failure_ != 0) return 0;
    if (offset != fd_offset_) {
      if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        failure_ = EINVAL;
        return 0;
      }
      if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        failure_ = errno;
        return 0;
      }
      fd_offset_ = offset;
    }
    n = std::min<std::size_t>(n, std::size_t{1} << 30);
    ssize_t got;
    do {
      got = ::read(fd_, out, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      failure_ = errno;
      return 0;
    }
    if (got == 0) at_end_ = true;
    fd_offset_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }

  std::string_view memory_;
  bool in_memory_ = false;
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::size_t buffer_size_ = 0;
  std::uint64_t fd_offset_ = 0;
  std::uint64_t pos_ = 0;
  std::uint64_t size_ = 0;
  bool size_known_ = false;
  bool at_end_ = false;
  int failure_ = 0;
};

// What a format decoder hands back: the raster as stored, and the orientation
// its metadata names (1 when it names none).
struct Decoded {
  Raster raster;
  unsigned orientation = 1;
};

Error decode_error(std::string_view text) { return fail_coded(err::imageDecode, text); }

Status check_budget(std::uint32_t w, std::uint32_t h, PixelLayout layout) {
  if (w == 0 || h == 0) return decode_error("The image has no pixels");
  if (raster_byte_size(w, h, layout) > kMaxDecodedBytes)
    return decode_error(fmt::format("The image is too large to decode ({} x {} pixels)", w, h));
  return ok_status();
}

// ---- EXIF orientation ----

// Orientation (1..8) from an EXIF block, with or without its "Exif\0\0" header;
// 1 when it is missing or unreadable.
unsigned exif_orientation(const unsigned char* data, std::size_t size) {
  if (data == nullptr || size == 0) return 1;
  static constexpr unsigned char kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<unsigned char> block;
  if (size < 6 || std::memcmp(data, kHeader, 6) != 0) {
    block.assign(kHeader, kHeader + 6);
    block.insert(block.end(), data, data + size);
    data = block.data();
    size = block.size();
  }
  if (size > 0xFFFFFFFFu) return 1;
  ExifData* ed = exif_data_new_from_data(data, static_cast<unsigned int>(size));
  if (ed == nullptr) return 1;
  unsigned value = 1;
  if (ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
      e != nullptr && e->format == EXIF_FORMAT_SHORT && e->components >= 1 && e->size >= 2) {
    value = exif_get_short(e->data, exif_data_get_byte_order(ed));
  }
  exif_data_unref(ed);
  return value >= 1 && value <= 8 ? value : 1;
}

// ---- CMYK ----

// 8-bit CMYK (4 bytes a pixel) to RGB8 through the ICC profile when it is a CMYK
// profile lcms2 can use, else by plain inversion. `inverted`: the samples are
// stored as 255 - ink (Adobe's JPEG convention).
void cmyk_to_rgb(const std::uint8_t* cmyk, std::size_t pixels, bool inverted,
                 const std::vector<unsigned char>& icc, std::uint8_t* rgb) {
  if (!icc.empty()) {
    cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    if (in != nullptr && cmsGetColorSpace(in) == cmsSigCmykData) {
      cmsHPROFILE out = cmsCreate_sRGBProfile();
      cmsHTRANSFORM t =
          out ? cmsCreateTransform(in, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, out, TYPE_RGB_8,
                                   INTENT_PERCEPTUAL, 0)
              : nullptr;
      if (t != nullptr) {
        // In row-sized pieces: lcms2 counts pixels in 32 bits.
        constexpr std::size_t kStep = 1 << 20;
        for (std::size_t done = 0; done < pixels; done += kStep) {
          const std::size_t n = std::min(kStep, pixels - done);
          cmsDoTransform(t, cmyk + done * 4, rgb + done * 3, static_cast<cmsUInt32Number>(n));
        }
        cmsDeleteTransform(t);
        cmsCloseProfile(out);
        cmsCloseProfile(in);
        return;
      }
      if (out) cmsCloseProfile(out);
    }
    if (in) cmsCloseProfile(in);
  }
  for (std::size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
    }
  }
}

// ---- JPEG ----

// libjpeg's source manager over an Input.
struct JpegSource {
  jpeg_source_mgr pub;
  Input* input;
  bool started;
};

void jpeg_source_init(j_decompress_ptr) {}
void jpeg_source_term(j_decompress_ptr) {}

boolean jpeg_source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  const std::string_view chunk = src->input->next_chunk();
  if (chunk.empty() && !src->started) ERREXIT(cinfo, JERR_INPUT_EMPTY);
  src->started = true;
  if (chunk.empty()) {
    // As libjpeg's own sources do at the end: a warning and an end-of-image
    // marker, so a cut file decodes as far as it goes.
    static const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->pub.next_input_byte = kEndOfImage;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  src->pub.next_input_byte = reinterpret_cast<const JOCTET*>(chunk.data());
  src->pub.bytes_in_buffer = chunk.size();
  return TRUE;
}

void jpeg_source_skip(j_decompress_ptr cinfo, long n) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  if (n <= 0) return;
  const auto count = static_cast<std::size_t>(n);
  if (count <= src->pub.bytes_in_buffer) {
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= count;
    return;
  }
  src->input->skip(count - src->pub.bytes_in_buffer);
  src->pub.bytes_in_buffer = 0;  // the next byte wanted fills again
}

struct JpegJob {
  Input* input = nullptr;
  std::optional<PixelSize> reduce_to;
  // Outputs.
  Raster* raster = nullptr;
  std::vector<unsigned char>* exif = nullptr;
  std::vector<unsigned char>* icc = nullptr;
  bool cmyk = false;
  bool adobe = false;
  std::string* error = nullptr;
};

bool run_jpeg(JpegJob& job) {
  jpeg_decompress_struct cinfo;
  detail::JpegErrors jerr;
  JpegSource source;
  cinfo.err = detail::use_jpeg_errors(jerr);
  if (setjmp(jerr.jump)) {
    *job.error = jerr.message;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  source.pub.init_source = jpeg_source_init;
  source.pub.fill_input_buffer = jpeg_source_fill;
  source.pub.skip_input_data = jpeg_source_skip;
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  source.pub.term_source = jpeg_source_term;
  source.pub.bytes_in_buffer = 0;
  source.pub.next_input_byte = nullptr;
  source.input = job.input;
  source.started = false;
  cinfo.src = &source.pub;
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);

  PixelLayout layout = PixelLayout::Rgb8;
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      layout = PixelLayout::Gray8;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      layout = PixelLayout::Rgba8;  // four bytes a pixel until converted
      job.cmyk = true;
      break;
    default:
      cinfo.out_color_space = JCS_RGB;
      break;
  }
  if (job.reduce_to) {
    // The smallest DCT scale whose output still covers the asked size.
    for (unsigned denom : {8u, 4u, 2u}) {
      const unsigned long w = (cinfo.image_width + denom - 1) / denom;
      const unsigned long h = (cinfo.image_height + denom - 1) / denom;
      if (w >= job.reduce_to->width && h >= job.reduce_to->height) {
        cinfo.scale_num = 1;
        cinfo.scale_denom = denom;
        break;
      }
    }
  }
  job.adobe = cinfo.saw_Adobe_marker;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      job.exif->assign(m->data, m->data + m->data_length);
      break;
    }
  }
  if (job.cmyk) {
    JOCTET* icc = nullptr;
    unsigned int icc_len = 0;
    if (jpeg_read_icc_profile(&cinfo, &icc, &icc_len) && icc != nullptr) {
      job.icc->assign(icc, icc + icc_len);
    }
    std::free(icc);
  }

  jpeg_calc_output_dimensions(&cinfo);
  const std::uint32_t w = cinfo.output_width, h = cinfo.output_height;
  if (Status budget = check_budget(w, h, layout); !budget.ok()) {
    *job.error = std::string(coded_error_detail(budget.error()));
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  try {
    // Every scanline is written below (a failure discards the raster).
    *job.raster = Raster::make_unfilled(w, h, layout);
  } catch (const std::bad_alloc&) {
    *job.error = "Not enough memory to decode the image";
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = static_cast<std::size_t>(w) * cinfo.output_components;
  std::uint8_t* base = job.raster->u8.data();
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = base + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

Result<Decoded> decode_jpeg(Input& input, const std::optional<PixelSize>& reduce_to) {
  Decoded out;
  std::vector<unsigned char> exif, icc;
  std::string error;
  JpegJob job;
  job.input = &input;
  job.reduce_to = reduce_to;
  job.raster = &out.raster;
  job.exif = &exif;
  job.icc = &icc;
  job.error = &error;
  if (!run_jpeg(job)) return decode_error(error);
  if (job.cmyk) {
    Raster rgb = Raster::make(out.raster.width, out.raster.height, PixelLayout::Rgb8);
    cmyk_to_rgb(out.raster.u8.data(), static_cast<std::size_t>(rgb.width) * rgb.height, job.adobe,
                icc, rgb.u8.data());
    out.raster = std::move(rgb);
  }
  out.orientation = exif_orientation(exif.data(), exif.size());
  return out;
}

// ---- PNG ----

struct PngReadState {
  Input* input;
  detail::PngErrors errors;
};

void png_read_fn(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (st->input->read(out, n) != n) png_error(png, "Unexpected end of PNG data");
}

struct PngJob {
  Raster* raster = nullptr;
  std::vector<png_bytep>* rows = nullptr;
  std::vector<unsigned char>* exif = nullptr;
  std::string* error = nullptr;
};

bool run_png(PngReadState& st, PngJob& job) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &st.errors, detail::png_error_jump, detail::png_quiet);
  if (png == nullptr) {
    *job.error = "Cannot create the PNG decoder";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *job.error = "Cannot create the PNG decoder";
    return false;
  }
  if (setjmp(st.errors.jump)) {
    *job.error = st.errors.message;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &st, png_read_fn);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_swap(png);  // samples in native order (little-endian hosts)
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const std::uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  const bool wide = png_get_bit_depth(png, info) == 16;
  static constexpr PixelLayout k8[] = {PixelLayout::Gray8, PixelLayout::GrayAlpha8, PixelLayout::Rgb8,
                                       PixelLayout::Rgba8};
  static constexpr PixelLayout k16[] = {PixelLayout::Gray16, PixelLayout::GrayAlpha16, PixelLayout::Rgb16,
                                        PixelLayout::Rgba16};
  if (channels < 1 || channels > 4) png_error(png, "Unsupported PNG channel count");
  const PixelLayout layout = wide ? k16[channels - 1] : k8[channels - 1];
  if (Status budget = check_budget(w, h, layout); !budget.ok()) {
    *job.error = std::string(coded_error_detail(budget.error()));
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  try {
    *job.raster = Raster::make(w, h, layout);
    job.rows->resize(h);
  } catch (const std::bad_alloc&) {
    *job.error = "Not enough memory to decode the image";
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const std::size_t stride = static_cast<std::size_t>(w) * job.raster->pixel_bytes();
  std::uint8_t* base = job.raster->bytes();
  for (std::uint32_t y = 0; y < h; ++y) (*job.rows)[y] = base + y * stride;
  png_read_image(png, job.rows->data());
  png_read_end(png, info);  // eXIf may follow the pixels
  png_uint_32 exif_len = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &exif_len, &exif) && exif != nullptr)
    job.exif->assign(exif, exif + exif_len);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Result<Decoded> decode_png(Input& input) {
  Decoded out;
  std::vector<png_bytep> rows;
  std::vector<unsigned char> exif;
  std::string error;
  PngReadState st{&input, {}};
  PngJob job{&out.raster, &rows, &exif, &error};
  if (!run_png(st, job)) return decode_error(error);
  out.orientation = exif_orientation(exif.data(), exif.size());
  return out;
}

// ---- TIFF ----

// libtiff's client over an Input, with the first error libtiff reported.
struct TiffInput {
  Input* input;
  std::string error;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t n) {
  if (n <= 0) return 0;
  return static_cast<tsize_t>(static_cast<TiffInput*>(h)->input->read(buf, static_cast<std::size_t>(n)));
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  Input& in = *static_cast<TiffInput*>(h)->input;
  const toff_t base = whence == SEEK_CUR ? in.tell() : whence == SEEK_END ? in.size() : 0;
  in.seek(base + off);
  return in.tell();
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffInput*>(h)->input->size(); }
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

int tiff_error_handler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<TiffInput*>(user);
  if (m->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    m->error = module && *module ? std::string(module) + ": " + buf : std::string(buf);
  }
  return 1;  // handled: nothing goes to standard error
}
int tiff_warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  TIFF* t;
  ~TiffCloser() {
    if (t) TIFFClose(t);
  }
};

std::string tiff_failure(const TiffInput& m, std::string_view fallback) {
  return m.error.empty() ? std::string(fallback) : m.error;
}

// Contiguous strips of 8/16-bit gray or RGB (with or without one alpha), 32-bit
// float RGB(A), and 8-bit CMYK: read sample for sample in the file's layout.
std::optional<PixelLayout> native_tiff_layout(TIFF* tif, std::uint16_t photometric, std::uint16_t spp,
                                              std::uint16_t bps, std::uint16_t format) {
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  if (planar != PLANARCONFIG_CONTIG || TIFFIsTiled(tif)) return std::nullopt;
  const bool uint = format == SAMPLEFORMAT_UINT;
  if (photometric == PHOTOMETRIC_MINISBLACK && uint && (spp == 1 || spp == 2)) {
    if (bps == 8) return spp == 1 ? PixelLayout::Gray8 : PixelLayout::GrayAlpha8;
    if (bps == 16) return spp == 1 ? PixelLayout::Gray16 : PixelLayout::GrayAlpha16;
  }
  if (photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4)) {
    if (uint && bps == 8) return spp == 3 ? PixelLayout::Rgb8 : PixelLayout::Rgba8;
    if (uint && bps == 16) return spp == 3 ? PixelLayout::Rgb16 : PixelLayout::Rgba16;
    if (format == SAMPLEFORMAT_IEEEFP && bps == 32) return spp == 3 ? PixelLayout::Rgb32F : PixelLayout::Rgba32F;
  }
  return std::nullopt;
}

Result<Decoded> decode_tiff(Input& input) {
  TiffInput client{&input, {}};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return decode_error("Cannot create the TIFF decoder");
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error_handler, &client);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning_handler, &client);
  // libtiff's own buffers (strips, tiles) follow the file's tags, not the picture's
  // size: a few hundred bytes can ask for gigabytes. They get the picture's budget.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxDecodedBytes));
  // "m": no mapping, every byte comes through tiff_read.
  TiffCloser tif{TIFFClientOpenExt("image", "rm", &client, tiff_read, tiff_write, tiff_seek, tiff_close,
                                   tiff_size, tiff_map, tiff_unmap, opts)};
  TIFFOpenOptionsFree(opts);
  if (tif.t == nullptr) return decode_error(tiff_failure(client, "Cannot read the TIFF header"));

  std::uint32_t w = 0, h = 0;
  std::uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t orientation = ORIENTATION_TOPLEFT, inkset = INKSET_CMYK;
  TIFFGetField(tif.t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(tif.t, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_INKSET, &inkset);

  Decoded out;
  out.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;

  std::uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_PLANARCONFIG, &planar);
  const bool cmyk = photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK && spp == 4 &&
                    bps == 8 && planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(tif.t);
  std::optional<PixelLayout> layout =
      cmyk ? std::optional(PixelLayout::Rgba8) : native_tiff_layout(tif.t, photometric, spp, bps, format);
  if (layout) {
    QTRY(check_budget(w, h, *layout));
    try {
      out.raster = Raster::make(w, h, *layout);
    } catch (const std::bad_alloc&) {
      return decode_error("Not enough memory to decode the image");
    }
    const std::size_t stride = static_cast<std::size_t>(w) * out.raster.pixel_bytes();
    if (static_cast<std::size_t>(TIFFScanlineSize64(tif.t)) != stride)
      return decode_error(tiff_failure(client, "Unexpected TIFF scanline size"));
    std::uint8_t* base = out.raster.bytes();
    for (std::uint32_t y = 0; y < h; ++y)
      if (TIFFReadScanline(tif.t, base + y * stride, y, 0) < 0)
        return decode_error(tiff_failure(client, "Cannot read TIFF scanline"));
    if (cmyk) {
      std::uint32_t icc_len = 0;
      void* icc_data = nullptr;
      std::vector<unsigned char> icc;
      if (TIFFGetField(tif.t, TIFFTAG_ICCPROFILE, &icc_len, &icc_data) && icc_data != nullptr)
        icc.assign(static_cast<unsigned char*>(icc_data), static_cast<unsigned char*>(icc_data) + icc_len);
      Raster rgb = Raster::make(w, h, PixelLayout::Rgb8);
      cmyk_to_rgb(out.raster.u8.data(), static_cast<std::size_t>(w) * h, false, icc, rgb.u8.data());
      out.raster = std::move(rgb);
    }
    return out;
  }

  // Everything else (palettes, bilevel, YCbCr, tiles, planes, ...) through
  // libtiff's RGBA reader, in stored row order: the orientation is ours to apply.
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif.t, emsg)) return decode_error(emsg);
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif.t, 0, emsg)) return decode_error(emsg);
  img.orientation = ORIENTATION_TOPLEFT;
  img.req_orientation = ORIENTATION_TOPLEFT;
  const bool alpha = img.alpha != 0;
  const bool gray = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                    spp == 1;
  std::vector<std::uint32_t> pixels;
  if (Status budget = check_budget(w, h, PixelLayout::Rgba8); !budget.ok()) {
    TIFFRGBAImageEnd(&img);
    return budget.take_error();
  }
  try {
    pixels.resize(static_cast<std::size_t>(w) * h);
  } catch (const std::bad_alloc&) {
    TIFFRGBAImageEnd(&img);
    return decode_error("Not enough memory to decode the image");
  }
  const int got = TIFFRGBAImageGet(&img, pixels.data(), w, h);
  TIFFRGBAImageEnd(&img);
  if (!got) return decode_error(tiff_failure(client, "Cannot read the TIFF image"));
  const PixelLayout fallback = gray ? PixelLayout::Gray8 : alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  out.raster = Raster::make(w, h, fallback);
  std::uint8_t* d = out.raster.u8.data();
  for (std::uint32_t p : pixels) {
    if (gray) {
      *d++ = static_cast<std::uint8_t>(TIFFGetR(p));
      continue;
    }
    *d++ = static_cast<std::uint8_t>(TIFFGetR(p));
    *d++ = static_cast<std::uint8_t>(TIFFGetG(p));
    *d++ = static_cast<std::uint8_t>(TIFFGetB(p));
    if (alpha) *d++ = static_cast<std::uint8_t>(TIFFGetA(p));
  }
  // The RGBA reader hands out premultiplied colour.
  if (alpha && !gray) unpremultiply_rgba8(out.raster);
  return out;
}

// ---- WebP ----

std::string_view vp8_status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "unknown error";
  }
}

// The RIFF file (its size from the header, trailing bytes left unread) or, for
// a bare bitstream, the whole input; libwebp wants it in one piece. What the
// first bytes say is checked before the rest is read.
Result<std::string_view> read_webp(Input& input, std::string& storage) {
  unsigned char head[64];
  const std::size_t got = input.read(head, sizeof head);
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(head, got, &features);
  if (status != VP8_STATUS_OK && status != VP8_STATUS_NOT_ENOUGH_DATA)
    return decode_error(fmt::format("WebP: {}", vp8_status_text(status)));
  if (status == VP8_STATUS_OK) {
    // The first chunks may not show alpha yet: this is the smaller layout.
    const PixelLayout layout = features.has_alpha || features.has_animation ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    QTRY(check_budget(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                      layout));
  }
  const bool riff = got >= 8 && std::memcmp(head, "RIFF", 4) == 0;
  const std::uint64_t wanted =
      riff ? (std::uint64_t{head[4]} | std::uint64_t{head[5]} << 8 | std::uint64_t{head[6]} << 16 |
              std::uint64_t{head[7]} << 24) + 8
           : input.size();
  if (wanted > kMaxDecodedBytes) return decode_error("The WebP file is too large to decode");
  // A pipe has no size: read to its end, up to one byte past the limit.
  const std::size_t limit = riff || input.size() > 0 ? static_cast<std::size_t>(wanted) : kMaxDecodedBytes + 1;
  input.seek(0);
  if (std::optional<std::string_view> bytes = input.memory()) return bytes->substr(0, limit);
  try {
    storage.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, input.size())));
    while (storage.size() < limit) {
      const std::size_t step =
          std::min(limit - storage.size(), std::max(Input::kBlock, storage.capacity() - storage.size()));
      const std::size_t old = storage.size();
      storage.resize(old + step);
      const std::size_t read = input.read(storage.data() + old, step);
      storage.resize(old + read);
      if (read < step) break;
    }
  } catch (const std::bad_alloc&) {
    return decode_error("Not enough memory to decode the image");
  }
  if (storage.size() > kMaxDecodedBytes) return decode_error("The WebP file is too large to decode");
  return std::string_view(storage);
}

Result<Decoded> decode_webp(Input& input) {
  std::string storage;
  const std::string_view bytes = QTRY(read_webp(input, storage));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &features);
  if (status != VP8_STATUS_OK) return decode_error(fmt::format("WebP: {}", vp8_status_text(status)));
  const std::uint32_t w = static_cast<std::uint32_t>(features.width);
  const std::uint32_t h = static_cast<std::uint32_t>(features.height);
  const PixelLayout layout = features.has_alpha || features.has_animation ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  QTRY(check_budget(w, h, layout));

  Decoded out;
  WebPData whole{data, bytes.size()};
  if (WebPDemuxer* demux = WebPDemux(&whole)) {
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
      out.orientation = exif_orientation(chunk.chunk.bytes, chunk.chunk.size);
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
  }

  try {
    out.raster = Raster::make(w, h, layout);
  } catch (const std::bad_alloc&) {
    return decode_error("Not enough memory to decode the image");
  }
  const std::size_t stride = static_cast<std::size_t>(w) * layout_channels(layout);
  if (features.has_animation) {
    // The first frame of the animation, composed on its canvas.
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&whole, &options);
    if (dec == nullptr) return decode_error("WebP: cannot decode the animation");
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    const bool ok = WebPAnimDecoderGetNext(dec, &frame, &timestamp) && frame != nullptr;
    if (ok) std::memcpy(out.raster.u8.data(), frame, stride * h);
    WebPAnimDecoderDelete(dec);
    if (!ok) return decode_error("WebP: cannot decode the first frame");
    return out;
  }
  const std::uint8_t* done =
      layout == PixelLayout::Rgba8
          ? WebPDecodeRGBAInto(data, bytes.size(), out.raster.u8.data(), out.raster.u8.size(), static_cast<int>(stride))
          : WebPDecodeRGBInto(data, bytes.size(), out.raster.u8.data(), out.raster.u8.size(), static_cast<int>(stride));
  if (done == nullptr) return decode_error("WebP: cannot decode the picture");
  return out;
}

// ---- BMP ----

// stb_image's reader callbacks over an Input.
int stb_read(void* user, char* out, int size) {
  return size <= 0 ? 0 : static_cast<int>(static_cast<Input*>(user)->read(out, static_cast<std::size_t>(size)));
}
void stb_skip(void* user, int n) {
  if (n > 0) static_cast<Input*>(user)->skip(static_cast<std::uint64_t>(n));
}
int stb_eof(void* user) { return static_cast<Input*>(user)->at_end() ? 1 : 0; }

Result<Decoded> decode_bmp(Input& input) {
  const stbi_io_callbacks callbacks{stb_read, stb_skip, stb_eof};
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_callbacks(&callbacks, &input, &w, &h, &channels)) return decode_error(stbi_failure_reason());
  static constexpr PixelLayout k8[] = {PixelLayout::Gray8, PixelLayout::GrayAlpha8, PixelLayout::Rgb8,
                                       PixelLayout::Rgba8};
  if (channels < 1 || channels > 4) return decode_error("Unsupported BMP layout");
  QTRY(check_budget(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), k8[channels - 1]));
  input.seek(0);
  stbi_uc* pixels = stbi_load_from_callbacks(&callbacks, &input, &w, &h, &channels, 0);
  if (pixels == nullptr) return decode_error(stbi_failure_reason());
  Decoded out;
  out.raster.width = static_cast<std::uint32_t>(w);
  out.raster.height = static_cast<std::uint32_t>(h);
  out.raster.layout = k8[channels - 1];
  try {
    out.raster.u8.assign(pixels, pixels + out.raster.sample_count());
  } catch (const std::bad_alloc&) {
    stbi_image_free(pixels);
    return decode_error("Not enough memory to decode the image");
  }
  stbi_image_free(pixels);
  return out;
}

Result<Decoded> decode_as(ImageFormat format, Input& input, const DecodeOptions& options) {
  switch (format) {
    case ImageFormat::Jpeg: return decode_jpeg(input, options.jpeg_reduce_to);
    case ImageFormat::Png: return decode_png(input);
    case ImageFormat::Tiff: return decode_tiff(input);
    case ImageFormat::Webp: return decode_webp(input);
    case ImageFormat::Bmp: return decode_bmp(input);
  }
  return decode_error("The image format is not supported");
}

Result<Raster> finish(Result<Decoded> decoded, bool orient) {
  if (!decoded.ok()) return decoded.take_error();
  Decoded d = std::move(decoded).value();
  if (!orient) return std::move(d.raster);
  return apply_exif_orientation(std::move(d.raster), d.orientation);
}

}  // namespace

Result<Raster> decode_image_file(const fs::path& path, const DecodeOptions& options) {
  // Without blocking, so that a pipe in the place of a picture reads as empty
  // instead of waiting for a writer.
  int opened;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return Error{coded_error_io(err::imageOpen, errno)};
  const platform::UniqueFd fd(opened);
  std::optional<Input> input;
  try {
    input.emplace(fd.get());
  } catch (const std::bad_alloc&) {
    return decode_error("Not enough memory to read the image");
  }
  std::optional<ImageFormat> format = options.format;
  if (!format) {
    char head[16];
    const std::size_t got = input->read(head, sizeof head);
    if (input->failure() != 0) return Error{coded_error_io(err::imageFormat, input->failure())};
    format = sniff_image_format(std::string_view(head, got));
    input->seek(0);
  }
  if (!format) format = image_format_from_extension(path);
  if (!format) return decode_error("The image format could not be determined");
  Result<Decoded> decoded = decode_as(*format, *input, options);
  // What the decoder made of a read that failed part way does not count.
  if (input->failure() != 0) return Error{coded_error_io(err::imageFormat, input->failure())};
  return finish(std::move(decoded), options.apply_orientation);
}

Result<Raster> decode_image_file(const fs::path& path) { return decode_image_file(path, DecodeOptions{}); }

Result<Raster> decode_image_bytes(std::string_view bytes) {
  std::optional<ImageFormat> format = sniff_image_format(bytes);
  if (!format) return decode_error("The image format could not be determined");
  Input input(bytes);
  return finish(decode_as(*format, input, DecodeOptions{}), false);
}

}  // namespace quillet::media
