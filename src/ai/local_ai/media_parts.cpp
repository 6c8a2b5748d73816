#include "ai/local_ai/media_parts.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lib/base64.h"
#include "lib/errors.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "media/image_codec.h"
#include "media/probe.h"
#include "models/catalog/asset.h"
#include "platform/folder_walk.h"
#include "services/services.h"
#include "tools/tools.h"

namespace quillet::ai::local_ai {

namespace fs = std::filesystem;

namespace {

Error media_failed() { return fail_code_only(err::localAiMediaFailed); }

// The text after the last "." of the file name; none for a name without one, or
// whose only "." leads it.
std::optional<std::string> file_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// A frame file ffmpeg wrote, as 8-bit RGB; none when it is missing or unreadable.
std::optional<media::Raster> read_frame(const fs::path& frame) {
  media::DecodeOptions options;
  options.apply_orientation = false;
  options.format = media::ImageFormat::Jpeg;
  auto raster = media::decode_image_file(frame, options);
  if (!raster) return std::nullopt;
  return media::to_rgb8(std::move(*raster));
}

// The six frames of one sheet, taken at once within the ffmpeg limit. The frames
// take their slots in frame order and keep a slot through their second try, so the
// frames holding slots are always the earliest unfinished ones: a failure or a
// cancellation meets the same frame, with the same error, as taking the frames one
// after another would.
struct SheetFrames {
  std::mutex mu;
  std::condition_variable_any cv;
  int slot_turn = 0;  // the frame that may wait for a slot next
  std::array<std::optional<Result<media::Raster>>, kContactSheetFrames> outcomes;

  // The first frame that ended without a picture; kContactSheetFrames when none did.
  int first_failed() const {
    for (int i = 0; i < kContactSheetFrames; ++i)
      if (outcomes[i] && !*outcomes[i]) return i;
    return kContactSheetFrames;
  }
};

// Frame `index` at `seconds` (a failed seek is tried again 1 s earlier, except for
// the first frame). An error of the ffmpeg runner ends it with that error; a stop
// while waiting for the turn or the slot gives automationPreparationCancelled,
// during a run `failure_text`.
Result<media::Raster> extract_sheet_frame(SheetFrames& sheet, int index, media::FfmpegLimit& limit,
                                          const fs::path& ffmpeg, const fs::path& video, const fs::path& folder,
                                          double seconds, std::string_view failure_text, std::stop_token stop) {
  Result<media::FfmpegSlot> slot = fail_code_only(err::automationPreparationCancelled);
  {
    std::unique_lock lock(sheet.mu);
    if (sheet.cv.wait(lock, stop, [&] { return sheet.slot_turn == index; })) {
      lock.unlock();
      slot = media::acquire_ffmpeg_slot(limit, stop);
      lock.lock();
    }
    // The turn passes on however the wait ended: the later frames see their own stop.
    if (sheet.slot_turn == index) ++sheet.slot_turn;
  }
  sheet.cv.notify_all();
  if (!slot) return Error{slot.error()};

  const fs::path frame_path = folder / fmt::format("frame-{}.jpg", index);
  std::vector<double> tries{seconds};
  if (index > 0) tries.push_back(std::max(seconds - 1.0, 0.0));
  for (double at : tries) {
    const ToolOutput run = QTRY(run_tool(ffmpeg, contact_sheet_frame_args(video, at, frame_path), stop, failure_text));
    if (run.status != 0) continue;
    if (std::optional<media::Raster> frame = read_frame(frame_path)) return std::move(*frame);
  }
  return fail(std::string(failure_text));
}

}  // namespace

Result<json::Value> local_ai_image_part(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return Error{coded_error_io(err::localAiMediaFailed, ec)};
  if (size < 1 || size > kLocalAiMaxImageBytes) return media_failed();
  std::string bytes;
  // One byte past the limit tells a file that grew since it was measured.
  if (int error = read_file_prefix(path, kLocalAiMaxImageBytes + 1, bytes); error != 0)
    return Error{coded_error_io(err::localAiMediaFailed, error)};
  if (bytes.empty() || bytes.size() > kLocalAiMaxImageBytes) return media_failed();

  json::Object image_url;
  image_url.insert("url", "data:image/jpeg;base64," + base64_encode(bytes));
  json::Object part;
  part.insert("type", "image_url");
  part.insert("image_url", std::move(image_url));
  return json::Value(std::move(part));
}

std::array<double, kContactSheetFrames> contact_sheet_frame_times(std::int64_t duration_ms) {
  const double d = duration_ms < 1 ? 0.0 : static_cast<double>(duration_ms) / 1000.0;
  const double end = std::max(0.0, d - std::min(0.05 * d, 0.5));
  std::array<double, kContactSheetFrames> times{};
  for (int i = 0; i < kContactSheetFrames; ++i) times[i] = i * end / (kContactSheetFrames - 1);
  return times;
}

std::vector<std::string> contact_sheet_frame_args(const fs::path& video, double seconds, const fs::path& frame) {
  return {"-y",           "-nostdin", "-hide_banner",
          "-loglevel",    "error",    "-ss",
          fmt::format("{:.6f}", seconds), "-i", video.native(),
          "-an",          "-frames:v", "1",
          "-vf",          std::string(kContactSheetScaleFilter), "-q:v",
          "2",            frame.native()};
}

media::Raster compose_contact_sheet(const std::vector<media::Raster>& frames) {
  std::uint32_t cell_w = 0;
  std::uint32_t cell_h = 0;
  for (const media::Raster& f : frames) {
    cell_w = std::max(cell_w, f.width);
    cell_h = std::max(cell_h, f.height);
  }
  constexpr std::uint32_t kColumns = 3;
  constexpr std::uint32_t kRows = 2;
  const std::uint32_t g = kContactSheetGutter;
  media::Raster sheet = media::Raster::make(kColumns * cell_w + (kColumns - 1) * g,
                                            kRows * cell_h + (kRows - 1) * g, media::PixelLayout::Rgb8);
  std::fill(sheet.u8.begin(), sheet.u8.end(), std::uint8_t{128});
  const std::size_t sheet_row = static_cast<std::size_t>(sheet.width) * 3;
  for (std::size_t k = 0; k < frames.size() && k < kColumns * kRows; ++k) {
    const std::size_t x0 = (cell_w + g) * (k % kColumns);
    const std::size_t y0 = (cell_h + g) * (k / kColumns);
    for (std::size_t y = 0; y < cell_h; ++y)
      std::memset(sheet.u8.data() + (y0 + y) * sheet_row + x0 * 3, 0, static_cast<std::size_t>(cell_w) * 3);
    const media::Raster& f = frames[k];
    const std::size_t fx = x0 + (cell_w - f.width) / 2;
    const std::size_t fy = y0 + (cell_h - f.height) / 2;
    const std::size_t frame_row = static_cast<std::size_t>(f.width) * 3;
    for (std::size_t y = 0; y < f.height; ++y)
      std::memcpy(sheet.u8.data() + (fy + y) * sheet_row + fx * 3, f.u8.data() + y * frame_row, frame_row);
  }
  return sheet;
}

Result<fs::path> local_ai_video_contact_sheet(media::FfmpegLimit& limit, const fs::path& ffmpeg,
                                              const fs::path& video, const fs::path& folder,
                                              std::int64_t duration_ms, std::stop_token cancel,
                                              std::string_view failure_text) {
  // A stop already asked for starts nothing: the first frame's slot wait would end at once.
  if (cancel.stop_requested()) return fail_code_only(err::automationPreparationCancelled);
  const auto times = contact_sheet_frame_times(duration_ms);
  SheetFrames sheet;
  {
    // Threads that end (their stop asked for) and are joined on every path out.
    std::vector<std::jthread> workers;
    workers.reserve(kContactSheetFrames);
    try {
      for (int i = 0; i < kContactSheetFrames; ++i) {
        workers.emplace_back([&, i](std::stop_token stop) {
          Result<media::Raster> frame =
              extract_sheet_frame(sheet, i, limit, ffmpeg, video, folder, times[i], failure_text, stop);
          std::lock_guard lock(sheet.mu);
          sheet.outcomes[i] = std::move(frame);
          sheet.cv.notify_all();
        });
      }
    } catch (const std::system_error&) {
      return fail(std::string(failure_text));
    }
    // Every frame stops with the caller's token; made once all threads run, so
    // the callback never meets the list half built.
    const std::stop_callback stop_frames(cancel, [&workers] {
      for (std::jthread& worker : workers) worker.request_stop();
    });
    const auto finished = [&sheet] {
      return static_cast<int>(std::count_if(sheet.outcomes.begin(), sheet.outcomes.end(),
                                            [](const auto& o) { return o.has_value(); }));
    };
    std::unique_lock lock(sheet.mu);
    for (int done = finished(); done < kContactSheetFrames; done = finished()) {
      // The frames after the first failed one are never looked at: they stop.
      const int first_failed = sheet.first_failed();
      lock.unlock();
      for (int i = first_failed + 1; i < kContactSheetFrames; ++i) workers[i].request_stop();
      lock.lock();
      // Every outcome is set under the lock with a notification.
      sheet.cv.wait(lock, [&] { return finished() != done; });
    }
  }
  // The first frame that failed decides, as when the frames are taken one after another.
  std::vector<media::Raster> frames;
  frames.reserve(kContactSheetFrames);
  for (std::optional<Result<media::Raster>>& outcome : sheet.outcomes) {
    if (!*outcome) return Error{outcome->error()};
    frames.push_back(std::move(**outcome));
  }

  const fs::path sheet_path = folder / kContactSheetFileName;
  if (!media::save_jpeg_image(compose_contact_sheet(frames), sheet_path, 90)) return fail(std::string(failure_text));
  return sheet_path;
}

json::Value local_ai_text_part(std::string_view text) {
  json::Object part;
  part.insert("type", "text");
  part.insert("text", std::string(text));
  return part;
}

Result<json::Array> local_ai_media_parts(Services& services, const fs::path& path, std::stop_token token) {
  const Error cancelled = fail_code_only(err::automationPreparationCancelled);
  if (token.stop_requested()) return cancelled;

  const auto extension = file_extension(path);
  if (!extension || !is_valid_utf8(*extension)) return media_failed();
  const std::string kind = ascii_lower(*extension);

  if (kind == "jpg" || kind == "jpeg") return json::Array{QTRY(local_ai_image_part(path))};
  if (kind != "mp4") return media_failed();

  const auto ffmpeg = locate_tool(kFfmpegFileName, kFfmpegPathVar, services.tools());
  if (!ffmpeg) return fail_bare(err::automation_ffmpeg_missing);
  const auto probe = media::probe_media(services.tools(), path, models::AssetType::Video, token);
  if (!probe || !probe->duration_ms || *probe->duration_ms <= 0) return media_failed();

  const fs::path folder = services.profile().automation_inputs_dir() / ("local-ai-" + new_uuid_v4());
  const platform::FolderRemovedOnExit remove_folder(services.profile().root(), folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error{coded_error_io(err::localAiMediaFailed, ec)};

  const Result<fs::path> sheet =
      local_ai_video_contact_sheet(services.part<media::FfmpegLimit>(), *ffmpeg, path, folder, *probe->duration_ms,
                                   token, coded_error_code_only(err::localAiMediaFailed));
  if (token.stop_requested()) return cancelled;
  if (!sheet) return Error{sheet.error()};
  return json::Array{local_ai_text_part(kLocalAiContactSheetText), QTRY(local_ai_image_part(*sheet))};
}

}  // namespace quillet::ai::local_ai
