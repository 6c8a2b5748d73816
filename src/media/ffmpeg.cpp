/*
 * Runs ffmpeg under a shared count of running processes and builds the command lines for
 * thumbnails and single video frames. A caller first waits on the limit's condition variable for a
 * slot, holds the slot object while ffmpeg works, and gives it back through the destructor, which
 * wakes the waiters. The two counts change only under the limit's mutex. Frame extraction goes
 * through a temporary PNG, which is decoded and saved again as a JPEG.
 */
#include "media/ffmpeg.h"

#include <cmath>

#include <fmt/format.h>

#include "lib/errors.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "media/image_codec.h"

namespace quillet::media {

namespace fs = std::filesystem;

// A snapshot: the count may have changed by the time the caller reads it.
std::uint64_t FfmpegLimit::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::uint64_t FfmpegLimit::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void FfmpegLimit::release() {
  {
    std::lock_guard lock(mu_);
    if (running_ > 0) --running_;
  }
  // Every waiter looks again: a woken waiter may leave cancelled, and a single
  // wake-up would then strand another waiter beside the free slot.
  cv_.notify_all();
}

// The pointer is emptied before the count goes down, so a second call, or the destructor after an
// explicit release, does nothing.
void FfmpegSlot::release() {
  if (FfmpegLimit* limit = std::exchange(limit_, nullptr)) limit->release();
}

Result<FfmpegSlot> acquire_ffmpeg_slot(FfmpegLimit& limit, std::stop_token cancel) {
  std::unique_lock lock(limit.mu_);
  // The wait ends at once when the token is cancelled (the stop callback wakes it).
  ++limit.waiting_;
  // The mutex is given up while waiting and held again on return. With a limit of 2 and two runs,
  // 2 < 2 keeps the caller waiting until a release makes it 1 < 2. The result is the condition's
  // last value, false when a stop ended the wait.
  const bool free = limit.cv_.wait(lock, cancel, [&] { return limit.running_ < limit.limit_; });
  --limit.waiting_;
  // The token is asked as well because the wait also returns true for a stopped token if a slot is
  // free.
  if (!free || cancel.stop_requested())
    return fail_code_only(err::automationPreparationCancelled);
  ++limit.running_;
  return FfmpegSlot(&limit);
}

Result<ToolOutput> run_ffmpeg_in_slot(FfmpegLimit& limit, std::stop_token wait_cancel,
                                      const fs::path& ffmpeg, const std::vector<std::string>& args,
                                      std::stop_token run_cancel, std::string_view cancel_text) {
  // A named local, so that the slot is held until run_tool has returned.
  FfmpegSlot slot = QTRY(acquire_ffmpeg_slot(limit, std::move(wait_cancel)));
  return run_tool(ffmpeg, args, std::move(run_cancel), cancel_text);
}

Result<ToolOutput> run_ffmpeg_for_preparation(FfmpegLimit& limit, const fs::path& ffmpeg,
                                              const std::vector<std::string>& args,
                                              std::stop_token cancel) {
  const std::string cancelled = coded_error_code_only(err::automationPreparationCancelled);
  return run_ffmpeg_in_slot(limit, cancel, ffmpeg, args, cancel, cancelled);
}

std::string ffmpeg_failure_text(std::string_view stderr_bytes) {
  constexpr std::size_t kMaxChars = 260;
  std::string text = collapse_whitespace(stderr_bytes);
  if (text.empty()) return coded_error_code_only(err::ffmpegThumbnail);
  // The prefix is a view into `text` and equally long only when nothing was cut: 260 letters stay
  // as they are, 300 become the first 260 and the ellipsis.
  const std::string_view kept = utf8_prefix(text, kMaxChars);
  if (kept.size() == text.size()) return text;
  return std::string(kept) + "\u2026";
}

std::vector<std::string> build_ffmpeg_thumbnail_args(const fs::path& source, const fs::path& output,
                                                     models::AssetType asset_type, std::uint32_t size,
                                                     bool seek) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-threads", "1"};
  // Placed before "-i", the option seeks in the input instead of decoding and dropping the first
  // second.
  if (asset_type == models::AssetType::Video && seek) {
    args.push_back("-ss");
    args.push_back("00:00:01.000");
  }
  // The box is filled on its tighter side, enlarging too: at size 320, 1920x1080 becomes 320x180
  // and 100x50 becomes 320x160.
  args.insert(args.end(), {"-i", source.native(), "-an", "-frames:v", "1", "-vf",
                           fmt::format("scale={0}:{0}:force_original_aspect_ratio=decrease", size),
                           "-q:v", "3", output.native()});
  return args;
}

// "shot.jpg" gives "shot.<uuid>.png", so two extractions for the same output do not write over
// each other's frame.
fs::path temporary_frame_path(const fs::path& output) {
  fs::path tmp = output;
  tmp.replace_extension(new_uuid_v4() + ".png");
  return tmp;
}

RemoveOnExit::~RemoveOnExit() {
  // The overload with an error code does not throw when the file was never written, as a
  // destructor must not.
  std::error_code ec;
  fs::remove(path_, ec);
}

std::vector<std::string> video_frame_args(const fs::path& video, const fs::path& temporary,
                                          double time_seconds, bool by_frame, std::uint64_t frame_index) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-threads", "1"};
  if (!by_frame) {
    // NaN needs its own test, since NaN < 0 is false.
    const double t = std::isnan(time_seconds) || time_seconds < 0 ? 0.0 : time_seconds;
    args.push_back("-ss");
    args.push_back(fmt::format("{:.3f}", t));
  }
  args.insert(args.end(), {"-i", video.native(), "-an"});
  if (by_frame) {
    args.push_back("-vf");
    // The backslash keeps ffmpeg from reading the comma as the end of the filter. Frames count
    // from 0, so index 12 picks the thirteenth.
    args.push_back(fmt::format("select=eq(n\\,{})", frame_index));
  }
  args.insert(args.end(), {"-frames:v", "1", temporary.native()});
  return args;
}

Status extract_video_frame_jpeg(FfmpegLimit& limit, const fs::path& ffmpeg, const fs::path& video,
                                const fs::path& output, double time_seconds, bool by_frame,
                                std::uint64_t frame_index, std::stop_token stop) {
  FfmpegSlot slot = QTRY(acquire_ffmpeg_slot(limit, stop));
  // Set up before the run, so that each early return below also removes a partly written frame.
  // Being declared after the slot, it goes first, and the slot is held through decoding and
  // saving.
  const RemoveOnExit temporary(temporary_frame_path(output));
  const ToolOutput run =
      QTRY(run_tool(ffmpeg, video_frame_args(video, temporary.path(), time_seconds, by_frame, frame_index), stop,
                    coded_error_code_only(err::automationPreparationCancelled)));
  if (run.status != 0) return fail(ffmpeg_failure_text(run.stderr_bytes));
  DecodeOptions plain;
  plain.apply_orientation = false;
  // ffmpeg can end with status 0 without writing a frame, for instance for a time past the end;
  // the missing file then surfaces here as a decoding error.
  Raster frame = QTRY(decode_image_file(temporary.path(), plain));
  return save_jpeg_image(std::move(frame), output, 94);
}

}  // namespace quillet::media
