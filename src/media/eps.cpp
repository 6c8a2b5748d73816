/*
 * Turns EPS files into rasters and measures their bounding boxes; other vector files go to ffmpeg
 * for a thumbnail. A thumbnail request first tries the previews stored in the file and reaches
 * Ghostscript only when neither is usable. Rendering reads the PostScript, derives a resolution
 * from the box and runs Ghostscript on the original path, or on a temporary copy when the
 * PostScript is a section of a larger file. The functions share no state: they open the file anew
 * from its path, so one thumbnail may read it several times. An unusable preview is an absent
 * value that leads to the next step, not an error.
 */
#include "media/eps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/tool_run_files.h"
#include "media/image_codec.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "tools/tools.h"

namespace quillet::media {

namespace fs = std::filesystem;

namespace {

// A file shorter than this counts as plain PostScript even if it begins with the magic, so the
// header fields at offsets 4, 8, 20 and 24 can be read without further length checks.
constexpr std::size_t kDosHeaderSize = 30;
constexpr unsigned char kDosMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
// Checked before memory is taken for a TIFF section or an EPSI bitmap. The header limits alone
// would let through 32768 x 32768 at depth 8, which is 1 GiB.
constexpr std::uint64_t kMaxPreviewBytes = 134217728;  // 128 MiB

// Bytes 10 02 00 00 (hex) give 528. The upper two bytes are widened to unsigned before shifting,
// so a top byte of 80 or more does not land in the sign bit of an int.
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

bool is_dos_eps(std::string_view bytes) {
  return bytes.size() >= kDosHeaderSize && std::memcmp(bytes.data(), kDosMagic, 4) == 0;
}

Error render_error(std::string_view detail) { return fail_coded(err::thumbnailCreate, detail); }

// Running out of memory on a huge file becomes an ordinary imageOpen error here instead of an
// exception passing through the callers.
Result<std::string> read_eps_file(const fs::path& path) {
  std::string bytes;
  int failure = 0;
  try {
    failure = read_whole_file(path, bytes);
  } catch (const std::bad_alloc&) {
    return fail_coded(err::imageOpen, "Not enough memory to read the file");
  }
  if (failure != 0) return Error{coded_error_io(err::imageOpen, failure)};
  return bytes;
}

// The flag tells render_postscript_page whether Ghostscript can be given the original path or
// needs these bytes in a file of their own.
struct PostScript {
  std::string bytes;
  bool from_dos_section = false;
};

Result<PostScript> read_postscript(const fs::path& path) {
  PostScript ps;
  ps.bytes = QTRY(read_eps_file(path));
  if (!is_dos_eps(ps.bytes)) return ps;
  const auto* head = reinterpret_cast<const unsigned char*>(ps.bytes.data());
  const std::uint64_t offset = le32(head + 4), length = le32(head + 8);
  // Both values come from 32-bit fields but are added in 64 bits, so the sum cannot wrap past the
  // check. A section ending exactly at the end of the file is accepted.
  if (offset + length > ps.bytes.size()) return render_error("invalid DOS EPS PostScript range");
  // From here on only the section is kept, so the search for box comments does not run through the
  // bytes of the TIFF preview.
  ps.bytes = ps.bytes.substr(offset, length);
  ps.from_dos_section = true;
  return ps;
}

// ---- Bounding box ----

struct BoxLine {
  // Two corners in the order the file gives them. They may be reversed, so callers take absolute
  // differences.
  double x1, y1, x2, y2;
};

// The first box line (in key order: hi-res first) that `usable` accepts. Lines
// end at LF, a CR before it dropped, and are trimmed before the key is looked for.
template <class Usable>
std::optional<BoxLine> find_box(std::string_view text, Usable usable) {
  // The whole text is searched for one key before the next is tried: a usable hi-res box in the
  // trailer wins over a plain box in the header.
  for (std::string_view key : {std::string_view("%%HiResBoundingBox:"), std::string_view("%%BoundingBox:")}) {
    std::size_t pos = 0;
    // With a final LF, pos equals the size once more and gives one empty line; pos then becomes
    // size + 1 and the loop ends.
    while (pos <= text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::string trimmed = trim_unicode_whitespace(line);
      if (!trimmed.starts_with(key)) continue;
      const std::string rest = trim_unicode_whitespace(std::string_view(trimmed).substr(key.size()));
      if (rest.starts_with("(atend)")) continue;
      const std::vector<std::string_view> parts = split_unicode_whitespace(rest);
      if (parts.size() != 4) continue;
      double v[4];
      bool ok = true;
      for (int i = 0; i < 4 && ok; ++i) {
        const auto n = parse_decimal_f64(parts[i]);
        ok = n.has_value();
        if (ok) v[i] = *n;
      }
      // A malformed number skips only this line, as does a box that `usable` rejects; a later line
      // with the same key can still match.
      if (!ok) continue;
      const BoxLine box{v[0], v[1], v[2], v[3]};
      if (usable(box)) return box;
    }
  }
  return std::nullopt;
}

// ---- Ghostscript ----

// The PNG files of a stream that holds several one after another.
std::vector<std::string_view> split_png_stream(std::string_view stream) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1A\n", 8);
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // pos never passes the end of the stream, so the unsigned subtraction cannot wrap.
  while (stream.size() - pos >= kSignature.size() && stream.substr(pos, 8) == kSignature) {
    std::size_t at = pos + 8;
    bool ended = false;
    // A PNG chunk is 4 bytes of length, 4 of type, the data and 4 of checksum, hence at least 12.
    // An IHDR chunk with 13 data bytes moves `at` by 25.
    while (stream.size() - at >= 12) {
      const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
      const std::uint64_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (p[2] << 8) | p[3];
      const std::string_view type = stream.substr(at + 4, 4);
      // The length is compared with what remains after the 12 fixed bytes, so a chunk that claims
      // more than the stream holds ends the walk before `at` can leave it.
      if (length > stream.size() - at - 12) break;
      at += 12 + length;
      if (type == "IEND") {
        ended = true;
        break;
      }
    }
    // An image cut off before IEND is dropped together with anything after it; the complete images
    // found earlier are still returned.
    if (!ended) break;
    out.push_back(stream.substr(pos, at - pos));
    pos = at;
  }
  return out;
}

// A file Ghostscript can be given as an argument: never read as an option.
std::string gs_file_argument(const fs::path& path) {
  // Making the path absolute puts a slash first, so a file named "-q.eps" does not look like a
  // switch.
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return (ec ? path : abs).native();
}

// The pages Ghostscript renders from a file, in order (PNG blobs).
Result<std::vector<Raster>> run_ghostscript(const ToolSearchContext& tools, const fs::path& file, double dpi,
                                            std::stop_token stop) {
  const auto gs = locate_tool(kGhostscriptFileName, kGhostscriptPathVar, tools);
  if (!gs) return render_error("PostScript renderer: Ghostscript (gs) was not found");
  // PostScript's own standard output goes to standard error, so nothing but
  // page data reaches the pipe we read pages from, and gs's messages join its
  // error text.
  const std::string cancelled = coded_error_code_only(err::automationPreparationCancelled);
  auto run = run_tool(*gs,
                      {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop", "-sstdout=%stderr", "-sDEVICE=pngalpha",
                       fmt::format("-r{}", dpi), "-sOutputFile=-", gs_file_argument(file)},
                      stop, cancelled);
  // Cancellation is passed on unchanged, so callers can still recognise its code; other failures
  // to run get the renderer's prefix.
  if (!run.ok() && run.error() == cancelled) return run.take_error();
  if (!run.ok()) return render_error("PostScript renderer: " + std::string(coded_error_detail(run.error())));
  // With a non-zero status, pages already on standard output are discarded, and gs's own text is
  // preferred to the bare status number.
  if (run->status != 0) {
    std::string message = trim_unicode_whitespace(utf8_lossy(run->stderr_bytes));
    if (message.empty()) message = fmt::format("Ghostscript exited with status {}", run->status);
    return render_error("PostScript renderer: " + message);
  }
  std::vector<Raster> pages;
  // An undecodable page still makes the list non-empty, so render_postscript_page does not take
  // the file for one that lacks showpage. It passes over the empty entry and uses the next page
  // with a size.
  for (std::string_view png : split_png_stream(run->stdout_bytes)) {
    auto page = decode_image_bytes(png);
    if (!page.ok()) {
      // Counted as a page without a raster.
      pages.emplace_back();
      continue;
    }
    pages.push_back(to_rgba8(std::move(page).value()));
  }
  return pages;
}

// The PostScript written to a temporary file for one run, removed after it.
Result<std::vector<Raster>> run_ghostscript_on_bytes(const ToolSearchContext& tools, std::string_view bytes, double dpi,
                                                     std::stop_token stop) {
  const fs::path file = new_tool_run_file_path(ToolRunFile::ghostscript_input);
  // Set up before the write, so that a partly written file is removed as well.
  const RemoveOnExit remove(file);
  // The user's PostScript in the shared temporary folder: the owner's alone, as
  // ExifTool's run files are.
  if (!platform::write_whole_file(file, bytes, err::thumbnailCreate))
    return render_error("PostScript renderer: cannot write a temporary PostScript file");
  return run_ghostscript(tools, file, dpi, std::move(stop));
}

// ---- EPSI ----

class LineReader {
 public:
  // The descriptor is borrowed: the reader does not close it, so its owner must outlive the
  // reader.
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Next { Line, End, Error };
  // The next line without its LF (and a CR before the LF); a last line without
  // LF counts too.
  Next next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      // Refills only when the buffer is used up. A line longer than the buffer is collected in
      // `line` over several passes.
      if (pos_ == len_) {
        const ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Next::Error;
        }
        // `any` tells a last line without LF from the real end: "a\nb" gives a, b, End, while
        // "a\n" gives a, End.
        if (n == 0) return any ? Next::Line : Next::End;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      any = true;
      const char* start = buf_ + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (nl == nullptr) {
        line.append(start, len_ - pos_);
        pos_ = len_;
        continue;
      }
      line.append(start, static_cast<std::size_t>(nl - start));
      pos_ += static_cast<std::size_t>(nl - start) + 1;
      // Tested on the collected line and not on the buffer, so a CR that ended the previous read
      // is dropped too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Next::Line;
    }
  }

 private:
  int fd_;
  char buf_[8192];
  // Unread bytes lie in buf_ from pos_ up to len_; equal values mean that the next call has to
  // read.
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// The -1 for other characters lets the preview reader skip the percent signs and spaces around the
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The EPSI preview as a gray raster, or none when there is no usable one (any
// read failure included).
std::optional<Raster> read_epsi_preview(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path turns out to be a FIFO.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  LineReader reader(fd.get());
  std::string line;
  std::optional<EpsiHeader> header;
  while (!header) {
    const auto got = reader.next(line);
    if (got != LineReader::Next::Line) return std::nullopt;
    // Lines that are not valid UTF-8, such as pieces of binary data, are passed over and do not
    // end the search for the header.
    if (!is_valid_utf8(line)) continue;
    header = parse_epsi_header(line);
  }
  // Each row is padded to whole bytes: 10 pixels at depth 1 take (10 + 7) / 8 = 2 bytes.
  const std::uint64_t row_bytes = (std::uint64_t{header->width} * header->depth + 7) / 8;
  const std::uint64_t total = row_bytes * header->height;
  if (total > kMaxPreviewBytes) return std::nullopt;

  std::vector<std::uint8_t> data;
  data.reserve(total);
  // Holds the first digit of a pair, or -1. It lives outside the line loop because a pair may be
  // split between two lines.
  int high = -1;
  while (data.size() < total) {
    const auto got = reader.next(line);
    if (got == LineReader::Next::Error) return std::nullopt;
    if (got == LineReader::Next::End) break;
    if (!is_valid_utf8(line)) continue;
    std::string_view rest = line;
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    // Has to come before the digit loop: the letters E, d and e of "%%EndPreview" would otherwise
    // be taken for hex digits.
    if (rest.starts_with("%%EndPreview")) break;
    for (char c : line) {
      const int v = hex_value(c);
      if (v < 0) continue;
      if (high < 0) {
        high = v;
      } else {
        data.push_back(static_cast<std::uint8_t>((high << 4) | v));
        high = -1;
        if (data.size() == total) break;
      }
    }
  }
  // A bitmap that ends early is rejected whole; digits beyond the expected size were ignored
  // above.
  if (data.size() < total) return std::nullopt;

  Raster gray = Raster::make(header->width, header->height, PixelLayout::Gray8);
  const unsigned depth = header->depth;
  const unsigned max_value = (1u << depth) - 1;
  for (std::uint32_t j = 0; j < header->height; ++j) {
    const std::uint8_t* row = data.data() + j * row_bytes;
    // Rows are stored bottom first, so they are flipped here: with height 24, data row 0 goes to
    // raster row 23.
    std::uint8_t* out = gray.u8.data() + static_cast<std::size_t>(header->height - 1 - j) * header->width;
    for (std::uint32_t x = 0; x < header->width; ++x) {
      const std::uint64_t bit = std::uint64_t{x} * depth;
      const unsigned byte = row[bit / 8];
      // Samples are packed from the high bits down. At depth 2, pixel 5 starts at bit 10: byte 1,
      // bit 2, so the shift is 8 - 2 - 2 = 4.
      const unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
      const unsigned v = (byte >> shift) & max_value;
      // Sample 0 is white and the highest value black, the reverse of Gray8. At depth 2, sample 1
      // gives 255 - 85 = 170.
      out[x] = static_cast<std::uint8_t>(255 - v * 255 / max_value);
    }
  }
  return gray;
}

// The TIFF section of a DOS binary EPS, decoded; none when there is none or it
// does not decode. Errors: imageOpen.
Result<std::optional<Raster>> read_tiff_preview(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Error{coded_error_io(err::imageOpen, errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{coded_error_io(err::imageOpen, errno)};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  unsigned char head[kDosHeaderSize];
  std::size_t got = 0;
  while (got < kDosHeaderSize) {
    const ssize_t n = ::read(fd.get(), head + got, kDosHeaderSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{coded_error_io(err::imageOpen, errno)};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A short file or one without the magic is no error here, so read_eps_preview goes on to look
  // for an EPSI bitmap.
  if (got < kDosHeaderSize || std::memcmp(head, kDosMagic, 4) != 0) return std::optional<Raster>();
  const std::uint64_t offset = le32(head + 20), length = le32(head + 24);
  // Testing the offset first keeps size - offset from wrapping. Zero in either field counts as no
  // preview.
  if (offset == 0 || length == 0 || length > kMaxPreviewBytes || offset > size || length > size - offset)
    return std::optional<Raster>();
  std::string bytes(length, '\0');
  std::size_t have = 0;
  while (have < length) {
    // Reads at an absolute position, so the header bytes already consumed do not matter. Getting
    // nothing means the file became shorter after fstat, which is an error and not a missing
    // preview.
    const ssize_t n = ::pread(fd.get(), bytes.data() + have, length - have, static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{coded_error_io(err::imageOpen, errno)};
    if (n == 0) return Error{coded_error(err::imageOpen, "failed to fill whole buffer")};
    have += static_cast<std::size_t>(n);
  }
  auto decoded = decode_image_bytes(bytes);
  if (!decoded.ok()) return std::optional<Raster>();
  return std::optional<Raster>(std::move(decoded).value());
}

// Accepts digits with at most one leading plus, so "+16" is 16 and "-16" is none. The range is
// checked after every digit, which keeps the 64-bit sum from overflowing on long input.
std::optional<std::uint32_t> parse_epsi_number(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// All four fields must be numbers: "%%BeginPreview: 80 24 1 24" is a header of 80 x 24 pixels at
// depth 1, and the same line with three numbers is none.
std::optional<EpsiHeader> parse_epsi_header(std::string_view line) {
  static constexpr std::string_view kKey = "%%BeginPreview:";
  const std::string trimmed = trim_unicode_whitespace(line);
  if (!std::string_view(trimmed).starts_with(kKey)) return std::nullopt;
  const std::vector<std::string_view> parts = split_unicode_whitespace(std::string_view(trimmed).substr(kKey.size()));
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t v[4];
  for (int i = 0; i < 4; ++i) {
    const auto n = parse_epsi_number(parts[i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  const EpsiHeader h{v[0], v[1], v[2], v[3]};
  if (h.width < 1 || h.width > 32768 || h.height < 1 || h.height > 32768) return std::nullopt;
  // These depths divide 8, so a sample never straddles two bytes in read_epsi_preview, and its
  // largest value is never zero.
  if (h.depth != 1 && h.depth != 2 && h.depth != 4 && h.depth != 8) return std::nullopt;
  return h;
}

Result<std::optional<Raster>> read_eps_preview(const fs::path& path) {
  if (std::optional<Raster> preview = QTRY(read_tiff_preview(path))) return preview;
  return read_epsi_preview(path);
}

Result<std::string> dos_eps_postscript_range(const fs::path& path) {
  PostScript ps = QTRY(read_postscript(path));
  return std::move(ps.bytes);
}

Result<EpsBox> read_eps_bounding_box(const fs::path& path) {
  const PostScript ps = QTRY(read_postscript(path));
  const auto box = find_box(utf8_lossy(ps.bytes), [](const BoxLine& b) {
    const double dx = b.x2 - b.x1, dy = b.y2 - b.y1;
    // Finite corners can still differ by an infinite amount, so the differences are tested.
    // Negative ones pass: "612 792 0 0" is measured as 612 by 792.
    return std::isfinite(dx) && std::isfinite(dy) && dx != 0.0 && dy != 0.0;
  });
  if (!box) return render_error("EPS bounding box is missing or invalid");
  return EpsBox{std::fabs(box->x2 - box->x1), std::fabs(box->y2 - box->y1)};
}

// Ghostscript gets the original path for plain files and a temporary copy of the section for DOS
// ones; the first page that has a size is returned.
Result<Raster> render_postscript_page(const ToolSearchContext& tools, const fs::path& path, double dpi,
                                      std::stop_token stop) {
  const PostScript ps = QTRY(read_postscript(path));
  std::vector<Raster> pages = ps.from_dos_section ? QTRY(run_ghostscript_on_bytes(tools, ps.bytes, dpi, stop))
                                                  : QTRY(run_ghostscript(tools, path, dpi, stop));
  // Only a run that succeeded without any page is repeated; a failed one has already returned. The
  // LF before showpage separates it from a last line that has none.
  if (pages.empty()) {
    // A page description that never shows its page: show it.
    pages = QTRY(run_ghostscript_on_bytes(tools, ps.bytes + "\nshowpage\n", dpi, stop));
  }
  for (Raster& page : pages) {
    if (page.width == 0 || page.height == 0) continue;
    if (page.u8.size() < static_cast<std::size_t>(page.width) * page.height * 4)
      return render_error("invalid PostScript raster buffer");
    return std::move(page);
  }
  return render_error("PostScript renderer produced no page");
}

// 72 points make an inch, so a 612-point span and a target of 1000 give 1000 * 1.35 * 72 / 612,
// about 159 dpi, or 1350 pixels. A 72-point span would ask for 1350 dpi and gets 600. A target of
// 0 counts as 1; the span must not be zero.
double eps_render_dpi(std::optional<double> span, std::uint32_t target) {
  if (!span) return 96.0;
  const double dpi = std::max<std::uint32_t>(target, 1) * 1.35 * 72.0 / *span;
  return std::clamp(dpi, 24.0, 600.0);
}

Result<Raster> render_eps_for_size(const ToolSearchContext& tools, const fs::path& path, std::uint32_t target,
                                   std::stop_token stop) {
  const PostScript ps = QTRY(read_postscript(path));
  auto span_of = [](const BoxLine& b) { return std::max(std::fabs(b.x2 - b.x1), std::fabs(b.y2 - b.y1)); };
  // Looser than read_eps_bounding_box: only the longer side has to be finite and non-zero, so a
  // box that is flat in one direction still sets the resolution.
  const auto box = find_box(utf8_lossy(ps.bytes), [&](const BoxLine& b) {
    const double span = span_of(b);
    return std::isfinite(span) && span != 0.0;
  });
  return render_postscript_page(tools, path, eps_render_dpi(box ? std::optional(span_of(*box)) : std::nullopt, target),
                                std::move(stop));
}

Status render_vector_thumbnail(FfmpegLimit& limit, const ToolSearchContext& tools, const std::optional<fs::path>& ffmpeg,
                               const fs::path& source, const fs::path& target, std::uint32_t size,
                               std::stop_token stop) {
  if (lower_extension(source) != "eps") {
    if (!ffmpeg) return fail_code_only(err::ffmpegMissing);
    const ToolOutput run = QTRY(run_ffmpeg_for_preparation(
        limit, *ffmpeg, build_ffmpeg_thumbnail_args(source, target, models::AssetType::Vector, size, false), stop));
    // A failed run may leave part of an image at the target, so it is removed before the error is
    // returned.
    if (run.status != 0) {
      std::error_code ec;
      fs::remove(target, ec);
      return fail(ffmpeg_failure_text(run.stderr_bytes));
    }
    return ok_status();
  }
  // An error while reading the preview fails the thumbnail at once; only an absent preview leads
  // to rendering.
  if (std::optional<Raster> preview = QTRY(read_eps_preview(source)))
    return save_thumbnail_image(std::move(*preview), target, size);
  Raster page = QTRY(render_eps_for_size(tools, source, size, std::move(stop)));
  return save_thumbnail_image(std::move(page), target, size);
}

}  // namespace quillet::media
