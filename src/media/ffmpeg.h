#pragma once
// Running ffmpeg on behalf of the picture paths: the limit of two concurrent
// ffmpeg runs that every caller in the process observes, the runs made under it,
// the thumbnail command line, the error text made from ffmpeg's standard error,
// and one video frame extracted as a JPEG.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "models/catalog/asset.h"
#include "tools/tools.h"

namespace quillet::media {

class FfmpegSlot;

// At most `limit` ffmpeg processes at once. One instance serves the whole process
// (the service context owns it); every ffmpeg run takes a slot from it first.
class FfmpegLimit {
 public:
  explicit FfmpegLimit(std::uint64_t limit = 2) : limit_(limit) {}
  FfmpegLimit(const FfmpegLimit&) = delete;
  FfmpegLimit& operator=(const FfmpegLimit&) = delete;

  std::uint64_t running() const;
  // How many acquires wait for a slot; lets a caller see that a waiter has queued.
  std::uint64_t waiting() const;

 private:
  friend class FfmpegSlot;
  friend Result<FfmpegSlot> acquire_ffmpeg_slot(FfmpegLimit&, std::stop_token);
  void release();

  const std::uint64_t limit_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t running_ = 0;
  std::uint64_t waiting_ = 0;
};

// The right to run one ffmpeg process; given back when it goes (or by
// release()), on every path.
class FfmpegSlot {
 public:
  FfmpegSlot() = default;
  FfmpegSlot(FfmpegSlot&& o) noexcept : limit_(std::exchange(o.limit_, nullptr)) {}
  FfmpegSlot& operator=(FfmpegSlot&& o) noexcept {
    if (this != &o) {
      release();
      limit_ = std::exchange(o.limit_, nullptr);
    }
    return *this;
  }
  ~FfmpegSlot() { release(); }
  bool held() const { return limit_ != nullptr; }
  // release_ffmpeg_slot: the count goes down and every waiter looks again.
  void release();

 private:
  friend Result<FfmpegSlot> acquire_ffmpeg_slot(FfmpegLimit&, std::stop_token);
  explicit FfmpegSlot(FfmpegLimit* limit) : limit_(limit) {}
  FfmpegLimit* limit_ = nullptr;
};

// A slot, waiting while both are taken. A cancelled token never takes one (even a
// free one) and ends a wait at once: "quillet:automationPreparationCancelled".
Result<FfmpegSlot> acquire_ffmpeg_slot(FfmpegLimit& limit, std::stop_token cancel);

// ffmpeg under a slot, cancellable while waiting and while it runs; the
// cancellation error is automationPreparationCancelled in both.
Result<ToolOutput> run_ffmpeg_for_preparation(FfmpegLimit& limit, const std::filesystem::path& ffmpeg,
                                              const std::vector<std::string>& args,
                                              std::stop_token cancel);
// The same with one token for the wait (automationPreparationCancelled) and the
// caller's token and error text for the run.
Result<ToolOutput> run_ffmpeg_in_slot(FfmpegLimit& limit, std::stop_token wait_cancel,
                                      const std::filesystem::path& ffmpeg,
                                      const std::vector<std::string>& args, std::stop_token run_cancel,
                                      std::string_view cancel_text);

// ffmpeg's standard error as one line: words joined by single spaces, cut to
// 260 characters followed by "…"; nothing left: "quillet:ffmpegThumbnail".
std::string ffmpeg_failure_text(std::string_view stderr_bytes);

// The still-picture command line: scaled to fit size x size, one frame, video
// sources sought to 00:00:01.000 first when `seek` is set.
std::vector<std::string> build_ffmpeg_thumbnail_args(const std::filesystem::path& source,
                                                     const std::filesystem::path& output,
                                                     models::AssetType asset_type, std::uint32_t size,
                                                     bool seek);

// `output` with its extension replaced by "<random uuid>.png", beside it: where
// ffmpeg writes a frame before the program decodes it.
std::filesystem::path temporary_frame_path(const std::filesystem::path& output);

// Removes a file when it goes; a removal failure is ignored.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One frame of a video as a JPEG of quality 94: at `time_seconds` (negative or
// NaN taken as 0) or, when `by_frame`, the frame with that index. A stop ends the
// wait for a slot and the run: "quillet:automationPreparationCancelled".
Status extract_video_frame_jpeg(FfmpegLimit& limit, const std::filesystem::path& ffmpeg,
                                const std::filesystem::path& video, const std::filesystem::path& output,
                                double time_seconds, bool by_frame, std::uint64_t frame_index,
                                std::stop_token stop);

// The argument list extract_video_frame_jpeg runs, for the given temporary path.
std::vector<std::string> video_frame_args(const std::filesystem::path& video,
                                          const std::filesystem::path& temporary, double time_seconds,
                                          bool by_frame, std::uint64_t frame_index);

}  // namespace quillet::media
