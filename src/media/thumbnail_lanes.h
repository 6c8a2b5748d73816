#pragma once
// Grid thumbnails made by background lanes: the front end names the assets it
// shows, a pixel size and a generation; the request becomes one job per asset
// on the lane of its kind (image, video, vector), and every finished picture is
// announced with the event "thumbnail-result". A request with a lower generation
// than the last accepted one changes nothing; an accepted one replaces everything
// still queued. Lanes run until the scheduler goes (the end of the program).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "media/ffmpeg.h"
#include "media/thumbnail_cache.h"
#include "models/catalog/asset.h"
#include "services/services.h"

namespace quillet::media {

inline constexpr std::string_view kThumbnailResultEvent = "thumbnail-result";

enum class ThumbnailLane : std::uint8_t { Image, Video, Vector };

struct ThumbnailJob {
  models::Asset asset;
  std::optional<ThumbnailSourceFingerprint> fingerprint;
  std::uint32_t size = 256;
};

// The payload of "thumbnail-result"; `path` and `error` are both null when the
// asset has nothing to show.
struct ThumbnailResult {
  std::uint64_t generation = 0;
  std::string asset_id;
  std::optional<std::string> path;
  std::optional<std::string> error;
};
QUILLET_JSON_RECORD(ThumbnailResult);

// 0 gives 128, up to 128 gives 128, up to 256 gives 256, more gives 512.
std::uint32_t thumbnail_size_bucket(std::uint32_t requested);
// Half the processors when that is at least 3, else 2; at most 6; 4 when unknown.
std::size_t image_lane_count(std::optional<unsigned> processors);
// The processors this process may run on (its affinity mask), from which the
// image lanes are counted; none when the mask cannot be read.
std::optional<unsigned> available_processors();

// What rendering needs besides the job.
struct ThumbnailRenderContext {
  std::filesystem::path thumbnails_dir;
  std::optional<std::filesystem::path> ffmpeg;
  FfmpegLimit* limit = nullptr;
  ToolSearchContext tools;  // Ghostscript for EPS, looked up per render
  FileIo* file_io = nullptr;  // the context's seam, which renames each finished thumbnail into place
};

// A picture path, an error text, or nothing (no kind, no preview).
using ThumbnailOutcome = Result<std::optional<std::string>>;

// Renders one job into the cache (or finds it there). `stop` ends a wait for an
// ffmpeg slot.
ThumbnailOutcome render_thumbnail_job(const ThumbnailRenderContext& context, const ThumbnailJob& job,
                                      std::stop_token stop);

// One per service context (a part, see add_thumbnail_parts).
class ThumbnailScheduler {
 public:
  // Idle: requests queue and no lane takes them.
  ThumbnailScheduler() = default;
  // Starts the lanes: `image_lanes` image lanes, 2 video and 2 vector lanes; every
  // finished picture goes to `events`, which must outlive the scheduler.
  ThumbnailScheduler(ThumbnailRenderContext context, EventSink& events, std::size_t image_lanes);
  ~ThumbnailScheduler();
  ThumbnailScheduler(const ThumbnailScheduler&) = delete;
  ThumbnailScheduler& operator=(const ThumbnailScheduler&) = delete;
  // Ends and joins the lanes; queued jobs stay unrendered and no lane starts after.
  void stop();

  // The body of request_thumbnails; never fails.
  void enqueue_thumbnail_requests(std::uint64_t generation, const std::vector<models::Asset>& assets,
                                  std::uint32_t requested_size);

  // The asset ids the last accepted request wants, and the queued job count.
  std::set<std::string> pending() const;
  std::size_t queued() const;

 private:
  void thumbnail_lane_loop(std::stop_token stop, ThumbnailLane lane);
  // The next job to render on the lane, or none when the lane is to stop.
  std::optional<ThumbnailJob> take_job(std::stop_token stop, ThumbnailLane lane);
  // Re-queues the deferred or re-sized job after a run, or tells whether to report.
  bool finish_job(const ThumbnailJob& job, std::uint64_t& generation);
  bool requeue_if_replaced(const ThumbnailJob& job, std::unique_lock<std::mutex>& lock);
  std::deque<ThumbnailJob>& queue_of(std::uint8_t kind);

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<ThumbnailJob> queues_[3];
  std::set<std::string> pending_;
  std::map<std::string, ThumbnailJob> running_;
  std::map<std::string, ThumbnailJob> deferred_;
  std::uint64_t generation_ = 0;
  std::uint32_t size_ = 256;

  ThumbnailRenderContext context_;
  EventSink* events_ = nullptr;
  std::mutex lanes_mu_;  // start and stop
  std::vector<std::jthread> lanes_;
};

// Builds the context's ffmpeg limit and, over it, the scheduler with its lanes
// running and ffmpeg located once (parts, see Services::add_part).
void add_thumbnail_parts(Services& services);

}  // namespace quillet::media
