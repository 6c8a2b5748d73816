#pragma once
// Media fixtures made on the spot with the real ffmpeg and ExifTool, a stand-in
// ExifTool script for runs a real one cannot show, and the tool contexts that
// point the code at one or the other.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "models/catalog/asset.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace quillet::test {

namespace fs = std::filesystem;

// The tools as the program finds them on this machine (PATH).
inline ToolSearchContext real_tools() {
  ToolSearchContext c = process_tool_search_context(read_program_environment());
  auto base = c.get_env;
  c.get_env = [base](const std::string& name) -> std::optional<std::string> {
    if (name == kExiftoolPathVar) return std::nullopt;
    return base(name);
  };
  return c;
}

// ExifTool named by QUILLET_EXIFTOOL_PATH and nothing else to search.
inline ToolSearchContext tools_with_exiftool(const fs::path& exiftool) {
  ToolSearchContext c;
  std::string value = exiftool.string();
  c.get_env = [value](const std::string& name) -> std::optional<std::string> {
    if (name == kExiftoolPathVar) return value;
    return std::nullopt;
  };
  return c;
}

// No ExifTool anywhere.
inline ToolSearchContext tools_without_exiftool() {
  ToolSearchContext c;
  c.get_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  return c;
}

inline fs::path write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string random_bytes(size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Runs a fixture-making tool; the test fails when it does.
inline void run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto exe = locate_tool(program, "QUILLET_UNUSED_PATH", process_tool_search_context(read_program_environment()));
  ASSERT_TRUE(exe) << program << " not found";
  auto out = run_tool(*exe, args, std::stop_token(), "cancelled");
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->status, 0) << program << ": " << out->stderr_bytes;
}

inline fs::path make_jpeg(const fs::path& path) {
  run_ok("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=red:s=64x48", "-frames:v",
                    "1", path.string()});
  return path;
}

inline fs::path make_mp4(const fs::path& path) {
  run_ok("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=5",
                    "-pix_fmt", "yuv420p", path.string()});
  return path;
}

// A ten-line text EPS made by `creator`.
inline fs::path make_eps(const fs::path& path, const std::string& creator) {
  std::ofstream(path) << "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: " << creator
                      << "\n%%Title: drawing\n%%BoundingBox: 0 0 10 10\n%%EndComments\nnewpath\n"
                         "0 0 moveto\n10 10 lineto\nstroke\n%%EOF\n";
  return path;
}

// Sets tags with the real ExifTool, e.g. {"-XMP:Title=Sunset"}.
inline void exiftool_set(const fs::path& file, std::vector<std::string> assignments) {
  assignments.insert(assignments.begin(), {"-q", "-overwrite_original"});
  assignments.push_back(file.string());
  run_ok("exiftool", assignments);
}

// One tag as `exiftool -s3` prints it.
inline std::string exiftool_print(const fs::path& file, const std::string& tag) {
  auto exe = locate_tool("exiftool", "QUILLET_UNUSED_PATH", process_tool_search_context(read_program_environment()));
  auto out = run_tool(*exe, {"-s3", tag, file.string()}, std::stop_token(), "cancelled");
  std::string text = out.ok() ? out->stdout_bytes : out.error();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

inline models::Asset asset(std::string id, const fs::path& path) {
  models::Asset a;
  a.id = std::move(id);
  a.full_path = path.string();
  return a;
}

// Names of the files in `dir` that begin with "vantorel-".
inline std::vector<std::string> vantorel_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("vantorel-", 0) == 0) out.push_back(name);
  }
  return out;
}

}  // namespace quillet::test
