#pragma once
// What the benchmarks of ExifTool metadata writes share: the tools and a seed
// JPEG, the metadata of a round, and the JSON request a bare ExifTool run takes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace quillet::bench
