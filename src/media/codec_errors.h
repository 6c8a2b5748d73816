#pragma once
// How the media codecs hear of libjpeg and libpng errors: both report a fatal
// error by calling back, and the callback jumps back to a setjmp in the function
// that drives the library, carrying the library's message. Warnings are dropped.
// Internal to the media module's encoders and decoders.

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

namespace quillet::media::detail {

struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

inline void jpeg_error_jump(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

inline void jpeg_quiet(j_common_ptr) {}

// The manager to hang on a (de)compress struct's `err`.
inline jpeg_error_mgr* use_jpeg_errors(JpegErrors& errors) {
  jpeg_error_mgr* mgr = jpeg_std_error(&errors.pub);
  mgr->error_exit = jpeg_error_jump;
  mgr->output_message = jpeg_quiet;
  errors.message[0] = '\0';
  return mgr;
}

// The error pointer handed to png_create_*_struct.
struct PngErrors {
  std::jmp_buf jump;
  char message[256];
};

inline void png_error_jump(png_structp png, png_const_charp msg) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  std::snprintf(errors->message, sizeof errors->message, "%s", msg ? msg : "PNG error");
  std::longjmp(errors->jump, 1);
}

inline void png_quiet(png_structp, png_const_charp) {}

}  // namespace quillet::media::detail
