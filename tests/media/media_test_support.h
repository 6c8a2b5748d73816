#pragma once
// Fixtures for the media tests: pictures made by the real ffmpeg and exiftool,
// small rasters built in memory, pixel reads, and executable shell scripts that
// stand in for ffmpeg or ffprobe, DOS binary EPS files.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "lib/path_keys.h"
#include "media/image_codec.h"
#include "media/raster.h"
#include "models/catalog/asset.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace quillet::media::test {

namespace fs = std::filesystem;
using quillet::test::TempDir;

inline fs::path tool_path(std::string_view name) {
  auto found = locate_tool(name, "QUILLET_TEST_UNSET_TOOL_VAR", process_tool_search_context(read_program_environment()));
  if (!found) ADD_FAILURE() << name << " is not installed";
  return found.value_or(fs::path(name));
}

// The record of a file as the catalog keeps it: folders and basename key from its
// path, fixed times.
inline models::Asset asset_record(std::string id, const fs::path& file, models::AssetType type) {
  models::Asset a;
  a.id = std::move(id);
  a.full_path = file.string();
  a.file_name = file.filename().string();
  a.root_folder = a.parent_folder = file.parent_path().string();
  a.basename_key = basename_key_of_path(file);
  a.asset_type = type;
  a.modified_at_utc = a.indexed_at_utc = a.created_at_utc = "2026-01-01T00:00:00.000Z";
  return a;
}

// Runs a tool and fails the test when it does not exit 0.
inline void run_ok(std::string_view tool, const std::vector<std::string>& args) {
  auto out = run_tool(tool_path(tool), args, std::stop_token(), "cancelled");
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->status, 0) << tool << ": " << out->stderr_bytes;
}

// ffmpeg -v error -y <args> (a lavfi source and an output, usually).
inline void ffmpeg_make(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-v", "error", "-y"});
  run_ok("ffmpeg", args);
}

inline void set_orientation(const fs::path& file, int orientation) {
  run_ok("exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=" + std::to_string(orientation),
                      file.native()});
}

inline fs::path write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the file `size` bytes long without writing them: the rest is a hole that
// reads as zeros and takes no disk.
inline void extend_sparse(const fs::path& path, std::uint64_t size) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// Bytes read so far by this process and the children it has waited for, as the
// kernel counts them ("rchar" of /proc/self/io): shows that a large file was not
// read whole, whatever it was read through.
inline std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// An 8-bit raster filled with one pixel value.
inline Raster filled(std::uint32_t w, std::uint32_t h, std::initializer_list<std::uint8_t> pixel) {
  static constexpr PixelLayout kLayouts[] = {PixelLayout::Gray8, PixelLayout::GrayAlpha8, PixelLayout::Rgb8,
                                             PixelLayout::Rgba8};
  Raster r = Raster::make(w, h, kLayouts[pixel.size() - 1]);
  for (std::size_t i = 0; i < r.u8.size(); i += pixel.size())
    std::copy(pixel.begin(), pixel.end(), r.u8.begin() + static_cast<std::ptrdiff_t>(i));
  return r;
}

inline void set_px(Raster& r, std::uint32_t x, std::uint32_t y, std::initializer_list<std::uint8_t> pixel) {
  std::copy(pixel.begin(), pixel.end(),
            r.u8.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y) * r.width + x) * r.channels()));
}

// The channels of one pixel as integers, whatever the sample type.
inline std::vector<int> px(const Raster& r, std::uint32_t x, std::uint32_t y) {
  std::vector<int> out;
  const std::size_t at = (static_cast<std::size_t>(y) * r.width + x) * r.channels();
  for (unsigned c = 0; c < r.channels(); ++c) {
    switch (layout_sample_bytes(r.layout)) {
      case 1: out.push_back(r.u8[at + c]); break;
      case 2: out.push_back(r.u16[at + c]); break;
      default: out.push_back(static_cast<int>(r.f32[at + c] * 255.0f + 0.5f)); break;
    }
  }
  return out;
}

// Every channel of `got` within `tolerance` of `want`.
inline ::testing::AssertionResult near_px(const std::vector<int>& got, const std::vector<int>& want,
                                          int tolerance) {
  bool ok = got.size() == want.size();
  for (std::size_t i = 0; ok && i < got.size(); ++i) ok = std::abs(got[i] - want[i]) <= tolerance;
  if (ok) return ::testing::AssertionSuccess();
  auto show = [](const std::vector<int>& v) {
    std::string s = "(";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + ")";
  };
  return ::testing::AssertionFailure() << show(got) << " is not within " << tolerance << " of " << show(want);
}

inline Raster decode_ok(const fs::path& path) {
  auto r = decode_image_file(path);
  EXPECT_TRUE(r.ok()) << path << ": " << r.error();
  return r.ok() ? std::move(r).value() : Raster{};
}

inline void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A DOS binary EPS: 30-byte header, the PostScript section, then the TIFF preview.
inline std::string dos_eps(const std::string& postscript, const std::string& tiff,
                           std::optional<std::uint32_t> ps_length = std::nullopt) {
  std::string header(30, '\0');
  header[0] = static_cast<char>(0xC5), header[1] = static_cast<char>(0xD0);
  header[2] = static_cast<char>(0xD3), header[3] = static_cast<char>(0xC6);
  put_le32(header, 4, 30);
  put_le32(header, 8, ps_length.value_or(static_cast<std::uint32_t>(postscript.size())));
  if (!tiff.empty()) {
    put_le32(header, 20, static_cast<std::uint32_t>(30 + postscript.size()));
    put_le32(header, 24, static_cast<std::uint32_t>(tiff.size()));
  }
  header[28] = header[29] = static_cast<char>(0xFF);
  return header + postscript + tiff;
}

}  // namespace quillet::media::test
