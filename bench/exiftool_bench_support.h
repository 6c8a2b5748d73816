#pragma once
// What the benchmarks of ExifTool metadata writes share: the tools and a seed
// JPEG, catalogued copies of it, the metadata of a round, and the bare ExifTool
// runs they are measured against.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "catalog_bench_support.h"
#include "media/exiftool/tag_records.h"
#include "lib/error_codes.h"
#include "lib/json/write.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "platform/fs.h"
#include "tools/tools.h"

namespace quillet::bench {

// Locates ExifTool and makes a 640x480 JPEG at `seed` with ffmpeg; the program
// aborts when either tool is missing or the JPEG cannot be made. ExifTool's path.
inline std::filesystem::path exiftool_and_seed_jpeg(const ToolSearchContext& tools,
                                                    const std::filesystem::path& seed) {
  auto exiftool = locate_tool(kExiftoolFileName, kExiftoolPathVar, tools);
  auto ffmpeg = locate_tool(kFfmpegFileName, kFfmpegPathVar, tools);
  if (!exiftool || !ffmpeg) {
    std::fprintf(stderr, "exiftool and ffmpeg are needed\n");
    std::abort();
  }
  auto made = run_tool(*ffmpeg, {"-loglevel", "error", "-f", "lavfi", "-i", "color=red:s=640x480", "-frames:v", "1",
                                 seed.string()}, std::stop_token(), "cancelled");
  if (!made.ok() || made->status != 0) std::abort();
  return *exiftool;
}

// Different values every round, so no run finds its values already in place.
inline std::vector<models::AssetMetadata> round_metadata(const std::vector<models::Asset>& assets, int round) {
  const std::string r = std::to_string(round);
  std::vector<models::AssetMetadata> out;
  for (const models::Asset& a : assets)
    out.push_back({a.id, "Red fox " + r, "A red fox in the snow, round " + r, {"fox", "snow", "winter", "animal", "round " + r}});
  return out;
}

// The tag records of `metadata` (one per path, same order) as ExifTool's `-json=`
// file at `request`; the program aborts when it cannot be written.
inline void write_tag_request(const std::filesystem::path& request, const std::vector<std::string>& paths,
                              const std::vector<models::AssetMetadata>& metadata) {
  json::Writer records;
  records.begin_array();
  for (std::size_t i = 0; i < paths.size(); ++i)
    records.value(json::Value(media::exiftool::build_exiftool_tag_record(paths[i], metadata[i])));
  records.end_array();
  if (!platform::write_whole_file(request, records.str(), err::exiftoolTempJson).ok()) std::abort();
}

// The bare ExifTool runs a write of the records in `request` over `paths` cannot
// do without, timed: a `-j -G1` read of the previous values when `read_first`,
// the `-overwrite_original -json=` write and a `-j -G1` read-back.
inline Result<double> time_bare_exiftool_write(const std::filesystem::path& exiftool,
                                               const std::filesystem::path& request,
                                               const std::vector<std::string>& paths, bool read_first) {
  std::vector<std::string> read_args = {"-j", "-G1"};
  std::vector<std::string> write_args = {"-overwrite_original", "-json=" + request.string()};
  read_args.insert(read_args.end(), paths.begin(), paths.end());
  write_args.insert(write_args.end(), paths.begin(), paths.end());
  const auto start = std::chrono::steady_clock::now();
  const bool ran = (!read_first || tool_ok(exiftool, read_args)) && tool_ok(exiftool, write_args) &&
                   tool_ok(exiftool, read_args);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ran) return fail("bare exiftool failed");
  return secs;
}

// `count` JPEGs made from one seed in "photos" of a profile workspace, catalogued
// as one-file image assets, with copies of them in "copies" for the bare runs; and
// the timings of both sides.
struct CataloguedJpegs : ProfileWorkspace {
  std::filesystem::path photos = dir / "photos";
  std::filesystem::path copies = dir / "copies";
  std::filesystem::path exiftool;
  std::vector<models::Asset> assets;
  std::vector<std::string> copy_paths;
  std::vector<double> ours_seconds, bare_seconds;
  int round = 0;

  explicit CataloguedJpegs(int count) {
    for (const std::filesystem::path& p : {photos, copies}) std::filesystem::create_directories(p);
    const std::filesystem::path seed = dir / "seed.jpg";
    exiftool = exiftool_and_seed_jpeg(process_tool_search_context(read_program_environment()), seed);
    for (int i = 0; i < count; ++i) {
      models::Asset a = catalogued_image(photos, i, static_cast<std::int64_t>(std::filesystem::file_size(seed)));
      std::filesystem::copy_file(seed, a.full_path);
      std::filesystem::copy_file(seed, copies / a.file_name);
      copy_paths.push_back((copies / a.file_name).string());
      assets.push_back(std::move(a));
    }
    save(assets);
  }

  // The metadata of the next round.
  std::vector<models::AssetMetadata> metadata() { return round_metadata(assets, ++round); }

  // The baseline's turn on the copies: the next round's records written to
  // "request.json" outside the timing, then the read, write and read-back timed.
  Result<double> time_bare_round() {
    const std::filesystem::path request = dir / "request.json";
    write_tag_request(request, copy_paths, metadata());
    return time_bare_exiftool_write(exiftool, request, copy_paths, true);
  }
};

}  // namespace quillet::bench
