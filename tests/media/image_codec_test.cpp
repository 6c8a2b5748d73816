/*
 * Checks how pictures are decoded, probed and saved, by writing small files and reading pixels
 * back. ffmpeg, exiftool, libjpeg and libtiff make many of the inputs, so the decoder meets files
 * that its own writer did not produce. The first half covers orientation, pixel layouts, format
 * detection, coded errors and limits on memory and on bytes read; then come CMYK, saving,
 * thumbnails and size limits. Colours that went through JPEG are compared within a tolerance or by
 * coarse classes.
 */
#include "media/image_codec.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <sys/stat.h>

#include <csetjmp>

#include "lib/errors.h"
#include "media/media_test_support.h"
#include "support/build_paths.h"
#include "support/file_size_limit.h"

namespace quillet::media {
namespace {

using namespace test;

// A picture whose four quadrants have their own colours, so every turn and
// mirror shows: red top-left, green top-right, blue bottom-left, white bottom-right.
Raster quadrants(std::uint32_t w, std::uint32_t h) {
  // White is the fill, so the bottom right needs no case of its own. Column w / 2 belongs to the
  // right half: with w = 48, columns 0 to 23 are left and 24 to 47 right.
  Raster r = filled(w, h, {255, 255, 255});
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool right = x >= w / 2, bottom = y >= h / 2;
      if (!right && !bottom) set_px(r, x, y, {255, 0, 0});
      if (right && !bottom) set_px(r, x, y, {0, 255, 0});
      if (!right && bottom) set_px(r, x, y, {0, 0, 255});
    }
  return r;
}

enum Colour { Red, Green, Blue, White };

Colour colour_at(const Raster& r, std::uint32_t x, std::uint32_t y) {
  const std::vector<int> p = px(to_rgb8(r), x, y);
  // White is asked first because it would also pass the red test. The threshold of 200 leaves room
  // for lossy coding, and what passes no test counts as Blue, mid-grey included.
  if (p[0] > 200 && p[1] > 200 && p[2] > 200) return White;
  if (p[0] > 200) return Red;
  if (p[1] > 200) return Green;
  return Blue;
}

// Corner colours of a decoded picture: top-left, top-right, bottom-left, bottom-right.
std::vector<Colour> corners(const Raster& r) {
  // Samples lie 3 pixels in from each edge: a width of 48 has its last column at 47, and 48 - 4 =
  // 44. Both sides must be at least 4, or the unsigned subtraction wraps.
  const std::uint32_t w = r.width - 4, h = r.height - 4;
  return {colour_at(r, 3, 3), colour_at(r, w, 3), colour_at(r, 3, h), colour_at(r, w, h)};
}

TEST(DecodeImage, LargeJpegWithOrientationSixTurnsClockwise) {
  TempDir dir;
  Raster picture = filled(4000, 3000, {128, 128, 128});
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) set_px(picture, x, y, {255, 0, 0});  // the stored top-left
  const fs::path file = dir / "portrait.jpg";
  ASSERT_TRUE(save_jpeg_image(std::move(picture), file, 90).ok());
  set_orientation(file, 6);

  Raster r = decode_ok(file);
  ASSERT_EQ(r.width, 3000u);
  ASSERT_EQ(r.height, 4000u);
  // A clockwise turn moves a stored pixel (x, y) to (stored height - 1 - y, x), so (20, 20) lands
  // at (2979, 20).
  EXPECT_EQ(colour_at(r, 2999 - 20, 20), Red);  // now top right
  EXPECT_NE(colour_at(r, 20, 20), Red);
  EXPECT_EQ(probe_image_dimensions(file), (PixelSize{4000, 3000}));  // the header keeps the stored size
}

// Each table entry lists the shown corners in the order of corners(). For 6 the stored bottom-left
// blue comes to the top left and the stored red to the top right; 5 to 8 swap the axes, so 48 x 32
// is shown as 32 x 48.
TEST(DecodeImage, EveryOrientationOfEveryTaggableFormat) {
  TempDir dir;
  // Stored picture corners: red, green / blue, white.
  const std::map<int, std::vector<Colour>> shown = {
      {1, {Red, Green, Blue, White}}, {2, {Green, Red, White, Blue}}, {3, {White, Blue, Green, Red}},
      {4, {Blue, White, Red, Green}}, {5, {Red, Blue, Green, White}}, {6, {Blue, Red, White, Green}},
      {7, {White, Green, Blue, Red}}, {8, {Green, White, Red, Blue}},
  };
  const std::vector<std::string> formats = {"jpg", "png", "webp", "tif"};
  ASSERT_TRUE(save_png_image(quadrants(48, 32), dir / "base.png").ok());
  for (const std::string& ext : formats)
    if (ext != "png") ffmpeg_make({"-i", (dir / "base.png").native(), "-q:v", "2", (dir / ("base." + ext)).native()});
  // One exiftool run tags every copy.
  std::vector<std::string> tag_args;
  for (const std::string& ext : formats) {
    for (const auto& [orientation, want] : shown) {
      const fs::path file = dir / ("o" + std::to_string(orientation) + "." + ext);
      fs::copy_file(dir / ("base." + ext), file);
      // -execute ends one command and starts the next within the same process, so 4 formats times
      // 8 orientations need one start of exiftool instead of 32.
      tag_args.insert(tag_args.end(), {"-Orientation=" + std::to_string(orientation), file.native(), "-execute"});
    }
  }
  // The last command is run without -execute, and -common_args must follow the commands it serves.
  // -n makes exiftool take the orientation as a number rather than as its text.
  tag_args.pop_back();
  tag_args.insert(tag_args.end(), {"-common_args", "-q", "-overwrite_original", "-n"});
  run_ok("exiftool", tag_args);

  for (const std::string& ext : formats) {
    for (const auto& [orientation, want] : shown) {
      const fs::path file = dir / ("o" + std::to_string(orientation) + "." + ext);
      Raster r = decode_ok(file);
      EXPECT_EQ(r.width, orientation >= 5 ? 32u : 48u) << file;
      EXPECT_EQ(corners(r), want) << file;
      // Without orientation the stored picture comes out.
      DecodeOptions plain;
      // Turned off, the tag must have no effect, so each copy has to show the corners of
      // orientation 1.
      plain.apply_orientation = false;
      auto stored = decode_image_file(file, plain);
      ASSERT_TRUE(stored.ok());
      EXPECT_EQ(corners(*stored), shown.at(1)) << file;
    }
  }
}

TEST(DecodeImage, FormatsKeepTheirPixelLayout) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> encode;  // ffmpeg output options
    PixelLayout layout;
    std::vector<int> pixel;  // of the colour 0x336699 (alpha 0x80 where there is one)
    int tolerance;  // negative: the colour is not compared (palettes quantize it)
  };
  // An 8-bit value v becomes v * 257 in 16 bits, so 0xFF reaches 0xFFFF exactly and 0x33 becomes
  // 0x3333.
  const int k16 = 257;
  // Files are read in their own depth and channel count, except that palettes, YUV and colour JPEG
  // data come out as Rgb8. Expected colours are given per channel; a tolerance is widened where
  // the conversion in ffmpeg may round, up to 2 * 257 for 16-bit grey.
  for (const Case& c : std::vector<Case>{
           {"rgb.png", {"-pix_fmt", "rgb24"}, PixelLayout::Rgb8, {0x33, 0x66, 0x99}, 0},
           {"rgba.png", {"-pix_fmt", "rgba"}, PixelLayout::Rgba8, {0x33, 0x66, 0x99, 0x80}, 0},
           {"gray.png", {"-pix_fmt", "gray"}, PixelLayout::Gray8, {0x5B}, 2},
           {"rgb48.png", {"-pix_fmt", "rgb48be"}, PixelLayout::Rgb16, {0x33 * k16, 0x66 * k16, 0x99 * k16}, 256},
           {"ya16.png", {"-pix_fmt", "ya16be"}, PixelLayout::GrayAlpha16, {0x5B * k16, 0x80 * k16}, 2 * k16},
           {"pal.png", {"-pix_fmt", "pal8"}, PixelLayout::Rgb8, {}, -1},
           {"rgb.tif", {"-pix_fmt", "rgb24"}, PixelLayout::Rgb8, {0x33, 0x66, 0x99}, 0},
           {"rgba.tif", {"-pix_fmt", "rgba"}, PixelLayout::Rgba8, {0x33, 0x66, 0x99, 0x80}, 0},
           {"rgb48.tif", {"-pix_fmt", "rgb48le"}, PixelLayout::Rgb16, {0x33 * k16, 0x66 * k16, 0x99 * k16}, 256},
           {"gray16.tif", {"-pix_fmt", "gray16le"}, PixelLayout::Gray16, {0x5B * k16}, 2 * k16},
           {"deflate.tif", {"-pix_fmt", "rgb24", "-compression_algo", "deflate"}, PixelLayout::Rgb8,
            {0x33, 0x66, 0x99}, 0},
           {"pal.tif", {"-pix_fmt", "pal8"}, PixelLayout::Rgb8, {}, -1},
           {"yuv.tif", {"-pix_fmt", "yuv420p"}, PixelLayout::Rgb8, {0x33, 0x66, 0x99}, 6},
           {"rgb.bmp", {"-pix_fmt", "bgr24"}, PixelLayout::Rgb8, {0x33, 0x66, 0x99}, 0},
           {"rgba.bmp", {"-pix_fmt", "bgra"}, PixelLayout::Rgba8, {0x33, 0x66, 0x99, 0x80}, 0},
           {"lossless.webp", {"-c:v", "libwebp", "-lossless", "1", "-pix_fmt", "bgra"}, PixelLayout::Rgba8,
            {0x33, 0x66, 0x99, 0x80}, 0},
           {"lossy.webp", {"-c:v", "libwebp", "-quality", "95", "-pix_fmt", "yuv420p"}, PixelLayout::Rgb8,
            {0x33, 0x66, 0x99}, 6},
           {"q.jpg", {"-q:v", "2"}, PixelLayout::Rgb8, {0x33, 0x66, 0x99}, 6},
       }) {
    const fs::path file = dir / c.name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "color=c=0x336699@0x80:s=20x10,format=rgba",
                                     "-frames:v", "1"};
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.push_back(file.native());
    ffmpeg_make(args);
    Raster r = decode_ok(file);
    EXPECT_EQ(r.layout, c.layout) << c.name;
    EXPECT_EQ(r.width, 20u) << c.name;
    EXPECT_EQ(r.height, 10u) << c.name;
    // The colour is compared after the layout matches, since another layout means another number
    // of values per pixel and a second, misleading failure.
    if (r.layout == c.layout && c.tolerance >= 0) {
      EXPECT_TRUE(near_px(px(r, 5, 5), c.pixel, c.tolerance)) << c.name;
    }
    EXPECT_EQ(probe_image_dimensions(file), (PixelSize{20, 10})) << c.name;
  }
}

TEST(DecodeImage, ContentDecidesTheFormatAndTheExtensionOnlyWhenContentIsUnknown) {
  TempDir dir;
  const fs::path png_named_jpg = dir / "really-png.jpg";
  ASSERT_TRUE(save_png_image(filled(6, 4, {1, 2, 3, 200}), png_named_jpg).ok());
  Raster r = decode_ok(png_named_jpg);
  EXPECT_EQ(r.layout, PixelLayout::Rgba8);  // a JPEG could not carry alpha
  EXPECT_EQ(px(r, 0, 0), (std::vector<int>{1, 2, 3, 200}));

  // Unknown content: the extension names the decoder, which then fails.
  write_file(dir / "noise.jpg", "definitely not a picture");
  auto bad = decode_image_file(dir / "noise.jpg");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(coded_error_code(bad.error()), "imageDecode");
  EXPECT_FALSE(coded_error_detail(bad.error()).empty());
  write_file(dir / "noise.xyz", "definitely not a picture");
  EXPECT_EQ(coded_error_code(decode_image_file(dir / "noise.xyz").error()), "imageDecode");

  // A format forced by the caller is not sniffed.
  DecodeOptions as_png;
  as_png.format = ImageFormat::Png;
  ASSERT_TRUE(save_jpeg_image(filled(4, 4, {9, 9, 9}), dir / "jpeg.png", 90).ok());
  // Sniffing would have found the JPEG and decoded it; the failure shows that the forced format
  // wins over the content.
  EXPECT_EQ(coded_error_code(decode_image_file(dir / "jpeg.png", as_png).error()), "imageDecode");
}

std::uint32_t png_crc(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // One bit of the reflected CRC-32 per step. 0 - (c & 1) is all ones when the low bit is set
    // and 0 otherwise, so the polynomial is mixed in without a branch; the value starts and ends
    // inverted, as PNG chunks require.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

TEST(DecodeImage, OpenReadAndDecodeFailuresAreCoded) {
  TempDir dir;
  auto missing = decode_image_file(dir / "missing.png");
  EXPECT_EQ(missing.error(), "quillet:imageOpen|No such file or directory (os error 2)");
  fs::create_directory(dir / "folder.png");
  // A folder can be opened but not read as a file, and gets a code different from the missing file
  // and the damaged picture.
  EXPECT_EQ(coded_error_code(decode_image_file(dir / "folder.png").error()), "imageFormat");
  // A pipe in the place of a picture reads as empty instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(coded_error_code(decode_image_file(dir / "pipe.png").error()), "imageDecode");
  EXPECT_EQ(probe_image_dimensions(dir / "pipe.png"), std::nullopt);

  // A truncated PNG and a header that promises more pixels than allowed.
  ASSERT_TRUE(save_png_image(filled(64, 64, {5, 6, 7}), dir / "whole.png").ok());
  const std::string whole = read_file(dir / "whole.png");
  write_file(dir / "cut.png", whole.substr(0, whole.size() / 2));
  EXPECT_EQ(coded_error_code(decode_image_file(dir / "cut.png").error()), "imageDecode");
  std::string huge = whole;
  // A PNG starts with an 8-byte signature, then the header chunk's 4-byte length and 4-byte type,
  // which puts the big-endian width at 16 and the height at 20. 0xF000 is 61440, so the picture
  // claims 3,774,873,600 pixels.
  huge[16] = 0x00, huge[17] = 0x00, huge[18] = static_cast<char>(0xF0), huge[19] = 0x00;  // width 61440
  huge[20] = 0x00, huge[21] = 0x00, huge[22] = static_cast<char>(0xF0), huge[23] = 0x00;  // height 61440
  // The chunk's checksum covers its type and 13 data bytes, 17 from offset 12, and is stored at 29
  // with the high byte first. Without a matching one the header would be refused as damaged and
  // the size limit would not be reached.
  const std::uint32_t crc = png_crc(std::string_view(huge).substr(12, 17));
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  write_file(dir / "huge.png", huge);
  auto refused = decode_image_file(dir / "huge.png");
  EXPECT_EQ(coded_error_code(refused.error()), "imageDecode");
  EXPECT_NE(refused.error().find("too large"), std::string::npos) << refused.error();
}

TEST(DecodeImage, MemoryBytesAreSniffedOnly) {
  TempDir dir;
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=red:s=8x6", "-frames:v", "1", "-pix_fmt", "rgb24",
               (dir / "p.tif").native()});
  // Bytes in memory come without a name, so there is no extension to fall back on: the PostScript
  // text below is refused as unknown.
  auto tiff = decode_image_bytes(read_file(dir / "p.tif"));
  ASSERT_TRUE(tiff.ok()) << tiff.error();
  EXPECT_EQ(tiff->width, 8u);
  EXPECT_TRUE(near_px(px(*tiff, 1, 1), {255, 0, 0}, 3));
  EXPECT_EQ(coded_error_code(decode_image_bytes("%!PS-Adobe").error()), "imageDecode");
}

// A 216-byte TIFF (found by fuzzing an EPS preview) whose picture fits the decode
// budget but whose strips make libtiff ask for gigabytes (and decode for many
// seconds): refused instead.
TEST(DecodeImage, TiffWhoseStripsOutgrowTheBudgetIsRefusedBeforeTheAllocation) {
  const auto fixture = std::filesystem::path(QUILLET_SOURCE_DIR) / "tests/media/data/oversized_strip.tif";
  const std::string bytes = read_file(fixture);
  // The test depends on these exact bytes, so a fixture changed in size is caught before its
  // decode is judged.
  ASSERT_EQ(bytes.size(), 216u);
  auto decoded = decode_image_bytes(bytes);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(coded_error_code(decoded.error()), "imageDecode");
}

TEST(DecodeImage, ReducedJpegDecodeTakesTheSmallestSufficientScale) {
  TempDir dir;
  ASSERT_TRUE(save_jpeg_image(filled(800, 600, {0, 0, 200}), dir / "big.jpg", 90).ok());
  // The results are 1/8, 1/4, 1/2 and 1/1 of 800 x 600, and both sides must reach the size asked
  // for. 101 wide is just over 1/8 (100), so 1/4 is taken; 401 is over 1/2 (400), so the full size
  // comes out even though a height of 1 would do.
  for (auto [ask, want] : std::vector<std::pair<PixelSize, PixelSize>>{
           {{100, 75}, {100, 75}}, {{101, 75}, {200, 150}}, {{400, 300}, {400, 300}}, {{401, 1}, {800, 600}}}) {
    DecodeOptions options;
    options.jpeg_reduce_to = ask;
    auto r = decode_image_file(dir / "big.jpg", options);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((PixelSize{r->width, r->height}), want) << ask.width;
  }
}

// ---- Reading only what the format needs ----

constexpr std::uint64_t kHugeFile = std::uint64_t{3} << 30;  // sparse: no disk, no memory
// 1 MiB leaves room for block-wise reading, yet is far below the 3 GiB of kHugeFile, so a decoder
// that loads the whole file breaks the bound.
constexpr std::uint64_t kSmallRead = std::uint64_t{1} << 20;

struct CountedDecode {
  Result<Raster> result;
  std::uint64_t bytes_read;
};

CountedDecode decode_counting(const fs::path& file, const DecodeOptions& options = {}) {
  const std::uint64_t before = bytes_read_so_far();
  Result<Raster> result = decode_image_file(file, options);
  return {std::move(result), bytes_read_so_far() - before};
}

std::string le32_bytes(std::uint32_t v) {
  // Low byte first: 0xF0000000 becomes 00 00 00 F0. The braces build a string of four chars, so
  // zero bytes are kept.
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// Both decoded to the same raster, or both failed with the same error.
::testing::AssertionResult same_outcome(const Result<Raster>& a, const Result<Raster>& b) {
  if (a.ok() != b.ok() || (!a.ok() && a.error() != b.error()))
    return ::testing::AssertionFailure() << (a.ok() ? "decoded" : a.error()) << " vs "
                                         << (b.ok() ? "decoded" : b.error());
  // All three sample vectors are compared, so the helper needs no knowledge of which one a layout
  // fills.
  if (a.ok() && (a->width != b->width || a->height != b->height || a->layout != b->layout || a->u8 != b->u8 ||
                 a->u16 != b->u16 || a->f32 != b->f32))
    return ::testing::AssertionFailure() << "the rasters differ";
  return ::testing::AssertionSuccess();
}

TEST(DecodeImage, HugeFileWithoutAPictureHeaderFailsAfterAFewBytes) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string head;  // then zeros up to kHugeFile
    std::optional<ImageFormat> forced = std::nullopt;
  };
  // Rows with an empty head have zeros from the first byte on, so the extension or the forced
  // format picks the decoder (.xyz names none); the others begin with a signature and go on with
  // zeros. The TIFF head gives its length, as a plain literal would end at its zero byte.
  for (const Case& c : std::vector<Case>{
           {"zeros.jpg", ""},
           {"zeros.png", ""},
           {"zeros.tif", ""},
           {"zeros.webp", ""},
           {"zeros.bmp", ""},
           {"zeros.xyz", ""},
           {"forced.jpg", "", ImageFormat::Jpeg},  // as the inspector's reduced JPEG decode asks
           {"signature.png", "\x89PNG\r\n\x1A\n"},
           {"header.tif", std::string("II*\0", 4)},
           {"header.bmp", "BM"},
           {"riff.webp", "RIFF" + le32_bytes(0xFFFFFFF0u) + "WEBP"},
       }) {
    const fs::path file = dir / c.name;
    write_file(file, c.head);
    extend_sparse(file, kHugeFile);
    DecodeOptions options;
    options.format = c.forced;
    const CountedDecode d = decode_counting(file, options);
    ASSERT_FALSE(d.result.ok()) << c.name;
    EXPECT_EQ(coded_error_code(d.result.error()), "imageDecode") << c.name;
    EXPECT_LT(d.bytes_read, kSmallRead) << c.name;
  }
}

TEST(DecodeImage, PictureFollowedByAHugeTailDecodesReadingOnlyThePicture) {
  TempDir dir;
  for (const std::string ext : {"jpg", "png", "tif", "bmp", "webp"}) {
    const fs::path small = dir / ("small." + ext);
    ffmpeg_make({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", small.native()});
    auto want = decode_image_file(small);
    ASSERT_TRUE(want.ok()) << ext << ": " << want.error();
    const fs::path tailed = dir / ("tailed." + ext);
    fs::copy_file(small, tailed);
    extend_sparse(tailed, kHugeFile);
    const CountedDecode d = decode_counting(tailed);
    EXPECT_TRUE(same_outcome(d.result, want)) << ext;
    EXPECT_LT(d.bytes_read, kSmallRead) << ext;
  }

  // A WebP whose RIFF header claims more than a picture may take is refused
  // before its data is read.
  std::string claim = read_file(dir / "small.webp");
  // Bytes 4 to 7 of a RIFF file hold its size, low byte first. The claim is 0xF0000000, 3.75 GiB;
  // four bytes replace four, so what follows keeps its place.
  claim.replace(4, 4, le32_bytes(0xF0000000u));
  write_file(dir / "claim.webp", claim);
  extend_sparse(dir / "claim.webp", kHugeFile);
  const CountedDecode d = decode_counting(dir / "claim.webp");
  ASSERT_FALSE(d.result.ok());
  EXPECT_EQ(coded_error_code(d.result.error()), "imageDecode");
  EXPECT_NE(d.result.error().find("too large"), std::string::npos) << d.result.error();
  EXPECT_LT(d.bytes_read, kSmallRead);
}

TEST(DecodeImage, FilesDecodeLikeTheirBytesInMemoryWholeOrCut) {
  TempDir dir;
  // Noisy pictures, so that each spans several read blocks.
  const std::vector<std::string> source = {"-f", "lavfi", "-i", "testsrc2=s=480x320,noise=alls=60:allf=u",
                                           "-frames:v", "1"};
  struct Case {
    std::string name;
    std::vector<std::string> encode;  // ffmpeg output options
  };
  const std::vector<Case> cases = {
      {"plain.jpg", {"-q:v", "2"}},
      {"plain.png", {"-pix_fmt", "rgb24"}},
      {"rgba.png", {"-pix_fmt", "rgba"}},
      {"plain.tif", {"-pix_fmt", "rgb24"}},
      {"deflate.tif", {"-pix_fmt", "rgb24", "-compression_algo", "deflate"}},
      {"pal.tif", {"-pix_fmt", "pal8"}},
      {"plain.bmp", {"-pix_fmt", "bgr24"}},
      {"lossy.webp", {"-c:v", "libwebp", "-quality", "90"}},
      {"alpha.webp", {"-c:v", "libwebp", "-quality", "90", "-pix_fmt", "yuva420p"}},
      {"lossless.webp", {"-c:v", "libwebp", "-lossless", "1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = source;
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.push_back((dir / c.name).native());
    ffmpeg_make(args);
  }
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc2=s=160x120:d=0.3:r=10", "-c:v", "libwebp", "-loop", "0",
               (dir / "animated.webp").native()});
  // A JPEG whose skipped comment markers cross several read blocks.
  std::string commented = read_file(dir / "plain.jpg");
  // Offset 2 is just behind the start marker FF D8. FF FE opens a comment whose length FF FF
  // counts its own two bytes, so 0xFFFD bytes of text follow; each comment is 65537 bytes, three
  // add 196611, and the decoder has to skip them before the rest of the picture.
  for (int i = 0; i < 3; ++i)
    commented.insert(2, "\xFF\xFE\xFF\xFF" + std::string(0xFFFD, static_cast<char>('a' + i)));
  write_file(dir / "commented.jpg", commented);

  std::vector<std::string> names = {"animated.webp", "commented.jpg"};
  for (const Case& c : cases) names.push_back(c.name);
  DecodeOptions stored;
  stored.apply_orientation = false;  // as bytes in memory decode
  for (const std::string& name : names) {
    const std::string bytes = read_file(dir / name);
    ASSERT_GT(bytes.size(), 20u) << name;
    // Whole, half and 20 bytes. For the half no fixed result is asked, as decoders differ in what
    // they make of a cut picture; the file and memory paths just have to agree.
    for (std::size_t length : {bytes.size(), bytes.size() / 2, std::size_t{20}}) {
      const fs::path cut = dir / ("cut-" + name);
      write_file(cut, std::string_view(bytes).substr(0, length));
      const Result<Raster> from_file = decode_image_file(cut, stored);
      EXPECT_TRUE(same_outcome(from_file, decode_image_bytes(std::string_view(bytes).substr(0, length))))
          << name << " cut to " << length;
      if (length == bytes.size()) {
        EXPECT_TRUE(from_file.ok()) << name << ": " << from_file.error();
      }
      // Cut inside the header: a clean coded failure (a BMP decoder reads a
      // missing rest as zeros).
      if (length == 20 && !name.ends_with(".bmp")) {
        ASSERT_FALSE(from_file.ok()) << name;
        EXPECT_EQ(coded_error_code(from_file.error()), "imageDecode") << name;
      }
    }
  }
}

// ---- CMYK through libjpeg and libtiff ----

struct JpegErr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// A one-colour 16 x 16 JPEG of the given colour space, samples stored as given
// (CMYK with libjpeg's Adobe marker).
void write_jpeg_samples(const fs::path& path, J_COLOR_SPACE space, const std::vector<std::uint8_t>& sample,
                        const std::string& icc = "") {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct cinfo;
  JpegErr err;
  // The error handler has to be in place first, since jpeg_create_compress may already report
  // through it.
  cinfo.err = jpeg_std_error(&err.pub);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = 16;
  cinfo.image_height = 16;
  cinfo.input_components = static_cast<int>(sample.size());
  cinfo.in_color_space = space;
  // jpeg_set_defaults derives its settings from in_color_space, so the colour space and component
  // count are set above it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // A profile may be written only between jpeg_start_compress and the first scanline.
  if (!icc.empty())
    jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(icc.data()), static_cast<unsigned>(icc.size()));
  std::vector<std::uint8_t> row;
  for (int i = 0; i < 16; ++i) row.insert(row.end(), sample.begin(), sample.end());
  while (cinfo.next_scanline < 16) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

TEST(DecodeImage, GrayJpegStaysGray) {
  TempDir dir;
  write_jpeg_samples(dir / "gray.jpg", JCS_GRAYSCALE, {91});
  Raster r = decode_ok(dir / "gray.jpg");
  EXPECT_EQ(r.layout, PixelLayout::Gray8);
  EXPECT_TRUE(near_px(px(r, 3, 3), {91}, 1));
}

TEST(DecodeImage, CmykJpegThroughItsProfileOrByInversion) {
  TempDir dir;
  // Adobe-style samples are stored inverted: 255 is no ink.
  write_jpeg_samples(dir / "paper.jpg", JCS_CMYK, {255, 255, 255, 255});
  // Without a profile the stored numbers act as light: 0 in the last channel darkens all three
  // colours to 0, and 0 in the first takes away the red, which leaves cyan (0, 255, 255).
  write_jpeg_samples(dir / "black.jpg", JCS_CMYK, {255, 255, 255, 0});
  write_jpeg_samples(dir / "cyan.jpg", JCS_CMYK, {0, 255, 255, 255});
  EXPECT_TRUE(near_px(px(decode_ok(dir / "paper.jpg"), 8, 8), {255, 255, 255}, 2));
  EXPECT_TRUE(near_px(px(decode_ok(dir / "black.jpg"), 8, 8), {0, 0, 0}, 2));
  EXPECT_TRUE(near_px(px(decode_ok(dir / "cyan.jpg"), 8, 8), {0, 255, 255}, 2));

  // With a CMYK profile, full cyan ink is a real printed cyan, not the screen primary.
  const fs::path profile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
  // The profile comes from the system, so a machine without it fails here with a plain reason
  // instead of at the colours.
  ASSERT_TRUE(fs::exists(profile)) << "the ghostscript package provides this profile";
  write_jpeg_samples(dir / "cyan-icc.jpg", JCS_CMYK, {0, 255, 255, 255}, read_file(profile));
  Raster managed = decode_ok(dir / "cyan-icc.jpg");
  ASSERT_EQ(managed.layout, PixelLayout::Rgb8);
  const std::vector<int> c = px(managed, 8, 8);
  EXPECT_LT(c[0], 80);
  EXPECT_GT(c[1], 100);
  EXPECT_LT(c[1], 235);  // plain inversion would give 255
  EXPECT_GT(c[2], 180);
}

TEST(DecodeImage, CmykTiffWithoutProfileIsInverted) {
  TempDir dir;
  const fs::path file = dir / "cmyk.tif";
  TIFF* tif = TIFFOpen(file.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
  TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
  // In this TIFF 0 is no ink, the opposite of the JPEG samples above, so the zeros give white.
  std::uint8_t row[8] = {0, 0, 0, 0, 0, 255, 255, 0};  // paper, then magenta + yellow = red
  TIFFWriteScanline(tif, row, 0, 0);
  // TIFFClose writes the directory; before it the file cannot be decoded.
  TIFFClose(tif);
  Raster r = decode_ok(file);
  EXPECT_EQ(r.layout, PixelLayout::Rgb8);
  EXPECT_EQ(px(r, 0, 0), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(px(r, 1, 0), (std::vector<int>{255, 0, 0}));
}

// ---- Writing ----

TEST(SaveImage, JpegCompositesAlphaOverWhite) {
  TempDir dir;
  // Black at alpha 128 over white gives 255 * (255 - 128) / 255 = 127. The lower half has alpha 0,
  // so its black must vanish and leave pure white.
  Raster r = filled(16, 16, {0, 0, 0, 128});
  for (std::uint32_t y = 8; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) set_px(r, x, y, {0, 0, 0, 0});
  ASSERT_TRUE(save_jpeg_image(std::move(r), dir / "a.jpg", 100).ok());
  Raster back = decode_ok(dir / "a.jpg");
  EXPECT_EQ(back.layout, PixelLayout::Rgb8);
  EXPECT_TRUE(near_px(px(back, 3, 3), {127, 127, 127}, 1));
  EXPECT_TRUE(near_px(px(back, 3, 12), {255, 255, 255}, 1));
  // 16-bit and float pictures are scaled to 8 bits.
  Raster wide = Raster::make(8, 8, PixelLayout::Rgb16);
  std::fill(wide.u16.begin(), wide.u16.end(), 65535);
  ASSERT_TRUE(save_jpeg_image(std::move(wide), dir / "w.jpg", 90).ok());
  EXPECT_TRUE(near_px(px(decode_ok(dir / "w.jpg"), 4, 4), {255, 255, 255}, 1));

  auto failed = save_jpeg_image(filled(2, 2, {0, 0, 0}), dir / "no" / "such" / "a.jpg", 90);
  EXPECT_EQ(failed.error(), "quillet:thumbnailSave|No such file or directory (os error 2)");
}

// A picture is encoded in memory and written in one go: a write past the
// file-size limit is told by the system's cause and the file's path, for JPEG and
// PNG alike, not by the encoder's guess at a full disk.
TEST(SaveImage, AWriteThatFailsNamesTheFileAndTheSystemsCause) {
  TempDir dir;
  Raster noise = Raster::make(256, 256, PixelLayout::Rgb8);
  std::uint32_t state = 1;
  // A small generator with a fixed start gives the same noise in each run; the unsigned state
  // wraps at 32 bits and the shift by 16 picks its better mixed upper bits. Noise hardly
  // compresses, so both files exceed 4096 bytes.
  for (std::uint8_t& b : noise.u8) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 16);
  Status jpeg, png;
  {
    // The limit ends with the braces, so the later saves are not held back by it.
    const quillet::test::HeldFileSize limit(4096);
    ASSERT_TRUE(limit.held());
    jpeg = save_jpeg_image(noise, dir / "a.jpg", 90);
    png = save_png_image(noise, dir / "a.png");
  }
  ASSERT_FALSE(jpeg.ok());
  EXPECT_EQ(jpeg.error(), "quillet:thumbnailSave|" + (dir / "a.jpg").string() + ": File too large (os error 27)");
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error(), "quillet:thumbnailSave|" + (dir / "a.png").string() + ": File too large (os error 27)");

  // Without the limit the same pictures are written whole.
  ASSERT_TRUE(save_jpeg_image(noise, dir / "a.jpg", 90).ok());
  ASSERT_TRUE(save_png_image(noise, dir / "a.png").ok());
  EXPECT_EQ(decode_ok(dir / "a.png").u8, noise.u8);
  EXPECT_EQ(decode_ok(dir / "a.jpg").width, 256u);
}

TEST(SaveThumbnail, TargetNameChoosesPngOrJpeg) {
  TempDir dir;
  struct Case {
    std::string name;
    bool png;
  };
  // The last extension decides and its case does not matter: t.png.tmp, t.apng and a name without
  // extension give JPEG. 100 x 50 is scaled by 2.56 to 256 x 128.
  for (const Case& c : std::vector<Case>{
           {"t.png", true}, {"t.PNG", true}, {"t.Png", true}, {"t.jpg", false}, {"t", false},
           {"t.png.tmp", false}, {"t.apng", false}}) {
    const fs::path file = dir / c.name;
    ASSERT_TRUE(save_thumbnail_image(filled(100, 50, {10, 200, 30, 255}), file, 256).ok()) << c.name;
    EXPECT_EQ(sniff_image_format(read_file(file)), c.png ? ImageFormat::Png : ImageFormat::Jpeg) << c.name;
    EXPECT_EQ(probe_image_dimensions(file), (PixelSize{256, 128})) << c.name;  // fitting enlarges
  }
}

TEST(SaveThumbnail, TransparentPngKeepsAlphaWithoutDarkFringe) {
  TempDir dir;
  // Left half opaque red, right half fully transparent black; shrunk by an odd
  // factor the edge pixel mixes both.
  Raster r = filled(30, 10, {0, 0, 0, 0});
  // Red covers columns 0 to 15. With 30 columns shrunk to 9, each target pixel spans 3.33 of them,
  // and pixel 4 spans 13.33 to 16.67: about 80 % red, the rest transparent.
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) set_px(r, x, y, {255, 0, 0, 255});
  ASSERT_TRUE(save_thumbnail_image(std::move(r), dir / "t.png", 9).ok());
  Raster t = decode_ok(dir / "t.png");
  ASSERT_EQ(t.layout, PixelLayout::Rgba8);
  ASSERT_EQ(t.width, 9u);
  ASSERT_EQ(t.height, 3u);
  EXPECT_EQ(px(t, 0, 1), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(px(t, 8, 1), (std::vector<int>{0, 0, 0, 0}));
  const std::vector<int> edge = px(t, 4, 1);
  EXPECT_GT(edge[3], 0);
  EXPECT_LT(edge[3], 255);
  // Colour has to be weighted by alpha when shrinking. A plain average of about 80 % red and 20 %
  // transparent black would give roughly 204 instead of 255, a dark fringe.
  EXPECT_GE(edge[0], 254) << "the partly transparent edge keeps its full red";

  // The same as JPEG: composited over white.
  Raster j = filled(30, 10, {0, 0, 0, 0});
  ASSERT_TRUE(save_thumbnail_image(std::move(j), dir / "t.jpg", 9).ok());
  EXPECT_TRUE(near_px(px(decode_ok(dir / "t.jpg"), 4, 1), {255, 255, 255}, 1));
}

TEST(LimitDerivativeSize, LongerSideAtMost6000) {
  struct Case {
    PixelSize in, out;
  };
  // The longer side sets the scale and smaller pictures are not enlarged. For 7000 x 1 the height
  // would be 0.86, which has to end as 1 and not as an empty picture.
  for (const Case& c : std::vector<Case>{{{12000, 3000}, {6000, 1500}},
                                         {{6000, 6000}, {6000, 6000}},
                                         {{7000, 1}, {6000, 1}},
                                         {{300, 200}, {300, 200}}}) {
    Raster r = limit_derivative_size(Raster::make(c.in.width, c.in.height, PixelLayout::Gray8));
    EXPECT_EQ((PixelSize{r.width, r.height}), c.out) << c.in.width << "x" << c.in.height;
  }
}

TEST(ProbeImageDimensions, HeadersOnly) {
  TempDir dir;
  // Lossy and lossless WebP store their size in different headers, so each needs its own file; the
  // sizes differ to keep a mix-up visible.
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=red:s=34x18", "-frames:v", "1", "-c:v", "libwebp", "-lossless", "0",
               (dir / "lossy.webp").native()});
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=red@0.5:s=33x17,format=rgba", "-frames:v", "1", "-c:v", "libwebp",
               "-lossless", "1", (dir / "lossless.webp").native()});
  EXPECT_EQ(probe_image_dimensions(dir / "lossy.webp"), (PixelSize{34, 18}));
  EXPECT_EQ(probe_image_dimensions(dir / "lossless.webp"), (PixelSize{33, 17}));
  // A JPEG whose frame header follows a large EXIF block.
  ASSERT_TRUE(save_jpeg_image(filled(40, 30, {1, 2, 3}), dir / "tagged.jpg", 80).ok());
  run_ok("exiftool", {"-q", "-overwrite_original", "-UserComment=" + std::string(30000, 'x'),
                      (dir / "tagged.jpg").native()});
  EXPECT_EQ(probe_image_dimensions(dir / "tagged.jpg"), (PixelSize{40, 30}));
  // A TIFF whose width needs more than 16 bits.
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=red:s=70000x2", "-frames:v", "1", "-pix_fmt", "gray",
               (dir / "wide.tif").native()});
  // 70000 is above 65535, so a reader that takes the width as 16 bits would report 4464.
  EXPECT_EQ(probe_image_dimensions(dir / "wide.tif"), (PixelSize{70000, 2}));

  write_file(dir / "text.png", "plain text, not a picture");
  // Here nullopt is the whole answer: text, a missing file and a cut header look alike to the
  // caller.
  EXPECT_EQ(probe_image_dimensions(dir / "text.png"), std::nullopt);
  EXPECT_EQ(probe_image_dimensions(dir / "missing.png"), std::nullopt);
  // The bytes stop inside the first segment's header, before its length is complete.
  write_file(dir / "short.jpg", "\xFF\xD8\xFF\xE0\x00");
  EXPECT_EQ(probe_image_dimensions(dir / "short.jpg"), std::nullopt);
}

}  // namespace
}  // namespace quillet::media
