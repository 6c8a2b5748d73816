#pragma once
// JPEG files made beside the main files of assets: a PNG converted, one frame of a
// video, or a vector file rendered. Each JPEG is written under a temporary name
// and moved into place only when complete. An existing JPEG of that name stays
// unless overwriting is allowed; it is then replaced through a backup, so a failed
// replacement leaves the old file. Every rename refuses to replace what it finds
// at its target, so a file that appears meanwhile is never lost.
//
// No journal: an interruption can leave a "<stem>.<uuid>.tmp.jpg" or
// "<stem>.<uuid>.backup.jpg" beside the output.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "services/services.h"

namespace quillet::metadata::metadata_files {

// Read as an object or as the array of the five values in this order.
struct JpegCreationRequest {
  std::vector<std::string> asset_ids;
  std::string mode;                          // "png", "video" or "vector", any case, blanks around
  std::optional<std::string> position_unit;  // "percent", "frames", else seconds
  std::optional<double> position_value;
  bool overwrite = false;
};
QUILLET_JSON_RECORD(JpegCreationRequest);

enum class JpegCreationAction : std::uint8_t { Created, Overwritten, Skipped, Failed };
QUILLET_JSON_ENUM(JpegCreationAction);

struct JpegCreationItem {
  std::string asset_id;
  std::string file_name;
  // The JPEG's path; the main file's when the JPEG's name could not be made.
  std::string output_path;
  JpegCreationAction action = JpegCreationAction::Failed;
  std::optional<std::string> error;  // only for Failed

  bool operator==(const JpegCreationItem&) const = default;
};
QUILLET_JSON_RECORD(JpegCreationItem);

struct JpegCreationResult {
  std::vector<JpegCreationItem> items;
  std::uint64_t created_count = 0;
  std::uint64_t overwritten_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t failed_count = 0;
};
QUILLET_JSON_RECORD(JpegCreationResult);

// Where a video frame is taken.
struct VideoFramePosition {
  double time_seconds = 0;
  bool by_frame = false;
  std::uint64_t frame_index = 0;

  bool operator==(const VideoFramePosition&) const = default;
};

// The video position of a request: `unit` already lower-cased, `value` the
// requested number. Clamped to the last frame where the asset's duration (and for
// frame indexes its frame rate) is known. Error: "percent" without a duration.
Result<VideoFramePosition> choose_video_frame(const models::Asset& asset, std::string_view unit, double value);

// "<folder>/<stem>.jpg" beside the main file; none when the path has no file name.
std::optional<std::filesystem::path> jpeg_derivative_path(const std::filesystem::path& main_file);

// The whole batch inside one file mutation, begun once the assets are loaded and
// ffmpeg is looked up. The catalog is only read.
Result<JpegCreationResult> create_jpeg_derivatives(Services& services, const JpegCreationRequest& request);

}  // namespace quillet::metadata::metadata_files
