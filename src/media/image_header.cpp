// The header probe: width and height read from a picture file's own header
// without decoding it. Reads only the few bytes it needs, at their offsets.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "media/image_codec.h"
#include "platform/unique_fd.h"

namespace quillet::media {

namespace fs = std::filesystem;

namespace {

class Reader {
 public:
  // The descriptor is borrowed, so its owner must outlive the reader; probe_image_dimensions keeps
  // its UniqueFd open until the probe returns.
  explicit Reader(int fd) : fd_(fd) {}
  // Exactly n bytes at offset, or false.
  bool at(std::uint64_t offset, void* out, std::size_t n) const {
    auto* p = static_cast<char*>(out);
    // pread may deliver fewer bytes than asked, so the loop goes on from where it stopped. End of
    // file before n bytes is a failure, which is how a truncated header ends a probe.
    while (n > 0) {
      const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_;
};

std::uint32_t be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) {
  // The top byte is widened before the shift, because 0x80 << 24 does not fit in a signed int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t le24(const unsigned char* p) { return p[0] | (p[1] << 8) | (std::uint32_t{p[2]} << 16); }
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// A zero side means the size is unknown. A JPEG frame header, for one, may hold height 0 and give
// the real value later.
std::optional<PixelSize> sized(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  return PixelSize{w, h};
}

// Walks the marker segments until the first frame header. An APP0 at offset 2 with length 16 moves
// pos to 4 past its marker, then to 20, where the next marker starts.
std::optional<PixelSize> probe_jpeg(const Reader& r) {
  std::uint64_t pos = 2;  // past SOI
  // Each turn moves pos forward, but a large file of tiny segments could still cost millions of
  // reads, so the number of turns is capped.
  for (int guard = 0; guard < 100000; ++guard) {
    unsigned char m[2];
    if (!r.at(pos, m, 2)) return std::nullopt;
    if (m[0] != 0xFF) return std::nullopt;
    // Steps one byte, not two, because the second 0xFF may itself begin the marker: FF FF C0 is
    // read again as FF C0.
    if (m[1] == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    pos += 2;
    const unsigned marker = m[1];
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before any frame header
    unsigned char len[2];
    if (!r.at(pos, len, 2)) return std::nullopt;
    const std::uint32_t length = be16(len);
    // The length counts its own two bytes, so a smaller value is malformed and would leave pos
    // inside the length field.
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie within the frame header range but mark Huffman tables, a reserved code and
    // arithmetic coding conditions.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      unsigned char f[5];
      // After the length come one byte of precision, then height, then width, so the two are
      // swapped when passed on.
      if (length < 7 || !r.at(pos + 2, f, 5)) return std::nullopt;
      return sized(be16(f + 3), be16(f + 1));
    }
    pos += length;
  }
  return std::nullopt;
}

// Offset 8 is just past the signature. The 16 bytes hold the chunk length, its type, then width
// and height.
std::optional<PixelSize> probe_png(const Reader& r) {
  unsigned char h[16];
  if (!r.at(8, h, 16) || std::memcmp(h + 4, "IHDR", 4) != 0) return std::nullopt;
  return sized(be32(h + 8), be32(h + 12));
}

// Needs the first 8 bytes of the file in head. The byte order mark there decides how every later
// number is read; version 43 is BigTIFF, with 64-bit offsets and counts.
std::optional<PixelSize> probe_tiff(const Reader& r, const unsigned char* head) {
  const bool le = head[0] == 'I';
  auto u16 = [&](const unsigned char* p) { return le ? le16(p) : be16(p); };
  auto u32 = [&](const unsigned char* p) { return le ? le32(p) : be32(p); };
  const bool big = u16(head + 2) == 43;
  std::uint64_t ifd = 0;
  if (big) {
    unsigned char b[8];
    if (!r.at(8, b, 8)) return std::nullopt;
    ifd = le ? (std::uint64_t{le32(b + 4)} << 32 | le32(b)) : (std::uint64_t{be32(b)} << 32 | be32(b + 4));
  } else {
    ifd = u32(head + 4);
  }
  std::uint64_t count = 0;
  const std::size_t entry_size = big ? 20 : 12;
  if (big) {
    unsigned char b[8];
    if (!r.at(ifd, b, 8)) return std::nullopt;
    count = le ? (std::uint64_t{le32(b + 4)} << 32 | le32(b)) : (std::uint64_t{be32(b)} << 32 | be32(b + 4));
    ifd += 8;
  } else {
    unsigned char b[2];
    if (!r.at(ifd, b, 2)) return std::nullopt;
    count = u16(b);
    ifd += 2;
  }
  std::optional<std::uint32_t> width, height;
  // The count comes from the file and may be huge, so at most 4096 entries are read.
  for (std::uint64_t i = 0; i < count && i < 4096 && !(width && height); ++i) {
    unsigned char e[20];
    if (!r.at(ifd + i * entry_size, e, entry_size)) return std::nullopt;
    const std::uint32_t tag = u16(e), type = u16(e + 2);
    // A single value sits in the entry itself, left-aligned, so a SHORT is its first two bytes in
    // either byte order.
    const unsigned char* value = e + (big ? 12 : 8);
    std::optional<std::uint32_t> v;
    if (type == 3) v = u16(value);       // SHORT
    else if (type == 4) v = u32(value);  // LONG
    else if (type == 16 && big) v = le ? le32(value) : be32(value + 4);  // LONG8 (low half)
    // With a type not handled above, v is empty and the side stays unknown.
    if (tag == 256) width = v;
    if (tag == 257) height = v;
  }
  if (!width || !height) return std::nullopt;
  return sized(*width, *height);
}

std::optional<PixelSize> probe_webp(const Reader& r) {
  // From the first chunk's header (file offset 12) on.
  unsigned char c[18];
  if (!r.at(12, c, sizeof c)) return std::nullopt;
  // Both sides are stored less one in 24 bits: 7F 07 00 is 1919, a width of 1920.
  if (std::memcmp(c, "VP8X", 4) == 0) return sized(le24(c + 12) + 1, le24(c + 15) + 1);
  if (std::memcmp(c, "VP8L", 4) == 0) {
    if (c[8] != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(c + 9);
    // Width less one fills the low 14 bits and height less one the next 14.
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (std::memcmp(c, "VP8 ", 4) == 0) {
    // Frame tag (3 bytes), start code 9D 01 2A, then 14-bit width and height.
    if (c[11] != 0x9D || c[12] != 0x01 || c[13] != 0x2A) return std::nullopt;
    // The top two bits of each field are a scaling hint, not part of the size.
    return sized(le16(c + 14) & 0x3FFF, le16(c + 16) & 0x3FFF);
  }
  return std::nullopt;
}

std::optional<PixelSize> probe_bmp(const Reader& r) {
  unsigned char h[12];
  if (!r.at(14, h, 12)) return std::nullopt;
  const std::uint32_t header = le32(h);
  if (header == 12) return sized(le16(h + 4), le16(h + 6));  // OS/2 core header
  if (header < 40) return std::nullopt;
  const auto w = static_cast<std::int32_t>(le32(h + 4));
  const auto hgt = static_cast<std::int32_t>(le32(h + 8));  // negative: stored top-down
  // INT32_MIN is refused because its negation would overflow; a height of -480 becomes 480.
  if (w <= 0 || hgt == 0 || hgt == INT32_MIN) return std::nullopt;
  return sized(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(hgt < 0 ? -hgt : hgt));
}

}  // namespace

std::optional<PixelSize> probe_image_dimensions(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const Reader r(fd.get());
  unsigned char head[16] = {};
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view view(reinterpret_cast<const char*>(head), got);
  // Unrecognised content is sent to the Bmp case, whose own check for "BM" then turns it away.
  switch (sniff_image_format(view).value_or(ImageFormat::Bmp)) {
    case ImageFormat::Jpeg: return probe_jpeg(r);
    case ImageFormat::Png: return probe_png(r);
    case ImageFormat::Tiff: return got >= 8 ? probe_tiff(r, head) : std::nullopt;
    case ImageFormat::Webp: return probe_webp(r);
    case ImageFormat::Bmp:
      if (view.substr(0, 2) != "BM") return std::nullopt;
      return probe_bmp(r);
  }
  return std::nullopt;
}

}  // namespace quillet::media
