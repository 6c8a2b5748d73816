/*
 * Each asset of a request is turned into a JPEG beside its main file, one after another under a
 * single file mutation. A batch object carries the normalised request, the ffmpeg path and the
 * growing result; for each asset it checks the type, derives the output name, renders into a
 * temporary file and renames that into place. A failed asset becomes a result item and the loop
 * goes on, whereas a failed catalog load, a refused mutation or an unknown mode ends the call.
 * Video positions are worked out separately, from catalog values alone.
 */
#include "metadata/metadata_files/jpeg_derivatives.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "file_changes/file_mutation.h"
#include "db/repository/assets/logical_assets.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/json/record.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "media/derivatives.h"
#include "media/ffmpeg.h"
#include "platform/fs.h"
#include "sidecars/quillet_sidecar/sidecar_mode.h"
#include "tools/tools.h"

namespace quillet::metadata::metadata_files {

namespace fs = std::filesystem;
using models::Asset;
using models::AssetType;

// The quoted names are the JSON keys. The order matters as well, because a request may also arrive
// as a plain array.
QUILLET_JSON_RECORD_DEFINE(JpegCreationRequest,
    field<&Self::asset_ids>("assetIds"),
    field<&Self::mode>("mode"),
    field<&Self::position_unit>("positionUnit"),
    field<&Self::position_value>("positionValue"),
    field<&Self::overwrite>("overwrite"));

QUILLET_JSON_ENUM_DEFINE(JpegCreationAction,
    {Created, "created"}, {Overwritten, "overwritten"}, {Skipped, "skipped"}, {Failed, "failed"});

QUILLET_JSON_RECORD_DEFINE(JpegCreationItem,
    field<&Self::asset_id>("assetId"),
    field<&Self::file_name>("fileName"),
    field<&Self::output_path>("outputPath"),
    field<&Self::action>("action"),
    field<&Self::error>("error"));

QUILLET_JSON_RECORD_DEFINE(JpegCreationResult,
    field<&Self::items>("items"),
    field<&Self::created_count>("createdCount"),
    field<&Self::overwritten_count>("overwrittenCount"),
    field<&Self::skipped_count>("skippedCount"),
    field<&Self::failed_count>("failedCount"));

namespace {

// Frame length assumed when the asset has no positive frame rate; it equals 25 frames per second.
constexpr double kDefaultFrameSeconds = 0.04;

// Saturating: values from 2^64 up give the largest index.
std::uint64_t requested_frame_index(double value) {
  // Negative requests become 0 and halves round away from zero, so -4 gives 0 and 2.5 gives 3.
  const double rounded = std::round(std::max(value, 0.0));
  // The literal is 2^64, which a double holds exactly. Converting a value that large to a 64-bit
  // integer is undefined in C++, so it is caught before the cast.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

// A mode other than "png" and "video" is treated as vector here; the caller has already rejected
// unknown modes.
bool fits_mode(const Asset& asset, std::string_view mode) {
  if (mode == "png")
    return asset.asset_type == AssetType::Image &&
           ascii_case_insensitive_equal(path_to_text(fs::path(asset.full_path).extension()), ".png");
  if (mode == "video") return asset.asset_type == AssetType::Video;
  return asset.asset_type == AssetType::Vector;
}

// Seen without following links: a link at the output, even a dangling one, is
// something that is there. A folder we cannot look into counts as occupied too,
// so nothing is written blind.
bool something_at(const fs::path& path) {
  struct stat st;
  // Only ENOENT proves the name free; other failures, such as a permission error, fall through to
  // "occupied".
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// Used for tidying up, where a second error must not hide the outcome being reported.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Empty on success, else the system's text.
std::string rename_without_replacing(FileIo& io, const fs::path& from, const fs::path& to) {
  // The text comes from the system error number, not from the coded status, so the result item
  // shows the actual cause.
  int os_error = 0;
  if (platform::rename_noreplace(io, from, to, err::thumbnailSave, &os_error).ok()) return {};
  return io_error_to_string(os_error);
}

struct Normalised {
  std::string mode;
  std::string unit;
  double value = 0;
};

// State of one run. It refers to the normalised request without owning it, so that object has to
// outlive the batch.
struct Batch {
  Services& services;
  const Normalised& request;
  bool overwrite = false;
  std::optional<fs::path> ffmpeg;
  JpegCreationResult result;

  // The one place where items and counters change. Each path through process calls it exactly
  // once, which keeps the four counts adding up to the number of items.
  void add(const Asset& asset, const fs::path& output, JpegCreationAction action,
           std::optional<std::string> error = std::nullopt) {
    result.items.push_back(JpegCreationItem{asset.id, asset.file_name, path_to_text(output), action, std::move(error)});
    switch (action) {
      case JpegCreationAction::Created: ++result.created_count; break;
      case JpegCreationAction::Overwritten: ++result.overwritten_count; break;
      case JpegCreationAction::Skipped: ++result.skipped_count; break;
      case JpegCreationAction::Failed: ++result.failed_count; break;
    }
  }

  // Writes only to the temporary path and leaves its removal on failure to the caller.
  Status render(const Asset& asset, const fs::path& temporary) {
    media::FfmpegLimit& limit = services.part<media::FfmpegLimit>();
    if (request.mode == "png") return media::jpeg_derivative_from_png(asset.full_path, temporary);
    // The ffmpeg path is handed on even when empty; only the video branch insists on having it.
    if (request.mode == "vector")
      return media::render_jpeg_derivative_source(limit, services.tools(), ffmpeg, asset, temporary,
                                                  services.exit_token());
    // Chosen before ffmpeg is checked, so an unusable position is the error reported when both are
    // wrong.
    const VideoFramePosition at = QTRY(choose_video_frame(asset, request.unit, request.value));
    if (!ffmpeg) return fail_code_only(err::ffmpegMissing);
    return media::extract_video_frame_jpeg(limit, *ffmpeg, asset.full_path, temporary, at.time_seconds, at.by_frame,
                                           at.frame_index, services.exit_token());
  }

  void process(const Asset& asset) {
    const fs::path main_file(asset.full_path);
    if (!fits_mode(asset, request.mode))
      return add(asset, main_file, JpegCreationAction::Failed, "Asset type mismatch: expected " + request.mode);
    const std::optional<fs::path> output = jpeg_derivative_path(main_file);
    if (!output)
      return add(asset, main_file, JpegCreationAction::Failed, coded_error_code_only(err::fileFolderUnknown));
    fs::path temporary = *output;
    // Replaces only the last extension: "a.b.jpg" becomes "a.b.<uuid>.tmp.jpg". Staying in the
    // output's folder lets a plain rename finish the job.
    temporary.replace_extension(new_uuid_v4() + ".tmp.jpg");
    // Decided once, before the rendering. If a file appears at the output later, the rename
    // refuses it even when overwriting is allowed, and the asset is reported as failed.
    const bool replacing = something_at(*output);
    if (replacing && !overwrite) return add(asset, *output, JpegCreationAction::Skipped);

    // The picture is the source's, beside it: no more readable than the source. Its
    // file is made first with those bits, which the encoder keeps as it writes.
    if (int err = empty_placed_file(temporary, sidecars::quillet_sidecar::sidecar_mode_beside(main_file))) {
      remove_quietly(temporary);
      return add(asset, *output, JpegCreationAction::Failed, path_error_text(temporary, err));
    }
    if (Status made = render(asset, temporary); !made) {
      remove_quietly(temporary);
      return add(asset, *output, JpegCreationAction::Failed, made.error());
    }
    if (!replacing) {
      if (std::string error = rename_without_replacing(services.file_io(), temporary, *output); !error.empty()) {
        remove_quietly(temporary);
        return add(asset, *output, JpegCreationAction::Failed, std::move(error));
      }
      return add(asset, *output, JpegCreationAction::Created);
    }
    // The replacement takes two renames: the old JPEG moves to the backup name, then the new one
    // takes the freed name. Between them nothing stands at the output path.
    fs::path backup = *output;
    backup.replace_extension(new_uuid_v4() + ".backup.jpg");
    // Nothing has moved yet if this fails, so only the temporary needs removing.
    if (std::string error = rename_without_replacing(services.file_io(), *output, backup); !error.empty()) {
      remove_quietly(temporary);
      return add(asset, *output, JpegCreationAction::Failed, std::move(error));
    }
    if (std::string error = rename_without_replacing(services.file_io(), temporary, *output); !error.empty()) {
      // The old JPEG goes back unless something took its place meanwhile; then it
      // stays as the backup rather than being lost.
      (void)rename_without_replacing(services.file_io(), backup, *output);
      remove_quietly(temporary);
      return add(asset, *output, JpegCreationAction::Failed, std::move(error));
    }
    // Deleted only once the new JPEG is in place. A backup that cannot be removed stays behind,
    // and the asset still counts as overwritten.
    remove_quietly(backup);
    add(asset, *output, JpegCreationAction::Overwritten);
  }
};

}  // namespace

Result<VideoFramePosition> choose_video_frame(const Asset& asset, std::string_view unit, double value) {
  std::optional<double> duration;
  // Milliseconds to seconds, with a negative stored duration taken as 0.
  if (asset.duration_ms) duration = static_cast<double>(std::max<std::int64_t>(*asset.duration_ms, 0)) / 1000.0;
  const bool has_rate = asset.frame_rate && *asset.frame_rate > 0;
  const double frame_time = has_rate ? 1.0 / *asset.frame_rate : kDefaultFrameSeconds;
  // Start of the last frame: 10 s at 25 frames per second gives 9.96. A clip shorter than one
  // frame gives 0 instead of a negative time.
  const double latest = duration ? std::max(*duration - frame_time, 0.0) : 0.0;
  if (unit == "percent") {
    if (!duration) return fail(coded_error(err::thumbnailCreate, "video duration is unavailable"));
    const double percentage = std::min(std::max(value, 0.0), 100.0);
    // For a 10 s clip at 25 frames per second, 50 percent gives 5 s, while 100 percent would give
    // 10 s, past the last frame, and is held at 9.96.
    return VideoFramePosition{std::min(*duration * percentage / 100.0, latest), false, 0};
  }
  if (unit == "frames") {
    std::uint64_t index = requested_frame_index(value);
    if (duration && has_rate) {
      // 10 s at 25 frames per second makes 250 frames, so a request for 300 ends at index 249. The
      // minimum of one keeps the subtraction from wrapping around when the count is 0.
      const std::uint64_t count = requested_frame_index(std::floor(*duration * *asset.frame_rate));
      index = std::min(index, std::max<std::uint64_t>(count, 1) - 1);
    }
    return VideoFramePosition{0, true, index};
  }
  // Also reached by unknown units, which are read as seconds. Without a known duration there is no
  // upper limit.
  double seconds = std::max(value, 0.0);
  if (duration) seconds = std::min(seconds, latest);
  return VideoFramePosition{seconds, false, 0};
}

// Only the last extension goes: "a.b.png" gives "a.b.jpg". Sources differing just in extension
// share one output, so "clip.mov" after "clip.mp4" finds that name taken.
std::optional<fs::path> jpeg_derivative_path(const fs::path& main_file) {
  const fs::path name = main_file.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // stem() keeps a name whose only dot leads it whole (".hidden" -> ".hidden.jpg").
  return main_file.parent_path() / (name.stem().native() + ".jpg");
}

Result<JpegCreationResult> create_jpeg_derivatives(Services& services, const JpegCreationRequest& request) {
  if (request.asset_ids.empty()) return JpegCreationResult{};
  const std::vector<Asset> assets = QTRY(db::load_assets_with_members(services.catalog(), request.asset_ids));
  const Normalised normalised{ascii_lower(trim_unicode_whitespace(request.mode)),
                              ascii_lower(request.position_unit.value_or("seconds")),
                              request.position_value.value_or(0.0)};
  // The tool is looked up once for the batch. Its absence is no error yet, as PNG conversion does
  // not use it.
  Batch batch{services, normalised, request.overwrite, locate_tool(kFfmpegFileName, kFfmpegPathVar, services.tools()),
              {}};

  // Held until the function returns, so it covers each rename and cleanup of the batch.
  const file_changes::FileMutation mutation = QTRY(file_changes::begin_file_mutation(services));
  for (const Asset& asset : assets) {
    const std::string& mode = normalised.mode;
    // The mode is the same for the whole batch, so this can only fail on the first pass, before a
    // file is made. When no asset was loaded it is not checked and the result is empty.
    if (mode != "png" && mode != "video" && mode != "vector")
      return fail("Unsupported JPEG creation mode: " + mode);
    batch.process(asset);
  }
  return std::move(batch.result);
}

}  // namespace quillet::metadata::metadata_files
