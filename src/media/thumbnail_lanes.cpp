/*
 * Turns requests for thumbnails into picture files in a cache folder and announces each outcome as
 * an event. A request fills one queue per kind under mu_; lane threads take jobs from the front,
 * render them with no lock held, and lock again to decide whether to report the outcome or render
 * once more. The pending set says which assets are still wanted, the running map keeps an asset
 * from being rendered twice at once, and the deferred map holds the newer job of an asset whose
 * render is under way. Rendering writes to a temporary name and renames only a picture that passed
 * the check.
 */
#include "media/thumbnail_lanes.h"

#include <sched.h>

#include <system_error>
#include <unordered_set>
#include <utility>

#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "lib/runtime.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "media/eps.h"
#include "media/image_codec.h"

namespace quillet::media {

namespace fs = std::filesystem;

QUILLET_JSON_RECORD_DEFINE(ThumbnailResult, field<&Self::generation>("generation"),
                           field<&Self::asset_id>("assetId"), field<&Self::path>("path"),
                           field<&Self::error>("error"));

namespace {

// ffmpeg under a slot; the slot goes back before the result is looked at.
Result<ToolOutput> run_ffmpeg_once(const ThumbnailRenderContext& ctx, const std::vector<std::string>& args,
                                   std::stop_token stop) {
  return run_ffmpeg_for_preparation(*ctx.limit, *ctx.ffmpeg, args, std::move(stop));
}

// A video frame: first sought to one second; a run that fails, or that ends well
// without a usable picture (a clip shorter than the seek), is made once more
// from the start.
Status render_video_frame(const ThumbnailRenderContext& ctx, const fs::path& source, const fs::path& temporary,
                          std::uint32_t size, std::stop_token stop) {
  if (!ctx.ffmpeg) return fail_code_only(err::ffmpegMissing);
  // The one slot is held until the function returns, so the second run does not queue for another.
  FfmpegSlot slot = QTRY(acquire_ffmpeg_slot(*ctx.limit, stop));
  const std::string cancelled = coded_error_code_only(err::automationPreparationCancelled);
  const ToolOutput first = QTRY(run_tool(
      *ctx.ffmpeg, build_ffmpeg_thumbnail_args(source, temporary, models::AssetType::Video, size, true), stop,
      cancelled));
  // Exit status 0 is not enough here: a seek past the end of a short clip can end well and leave
  // no picture, so the file itself is checked before the second run is skipped.
  if (first.status == 0 && is_valid_cached_thumbnail(temporary)) return {};
  remove_file_quietly(temporary);
  const ToolOutput second = QTRY(run_tool(
      *ctx.ffmpeg, build_ffmpeg_thumbnail_args(source, temporary, models::AssetType::Video, size, false), stop,
      cancelled));
  // The picture of the second run is not checked here; render_thumbnail_job checks each temporary
  // file before it is renamed.
  if (second.status == 0) return {};
  remove_file_quietly(temporary);
  return fail(ffmpeg_failure_text(second.stderr_bytes));
}

// Decoded and reduced in process; ffmpeg takes over what the decoders cannot read.
// When both fail, the answer gives both causes, the in-process one first.
Status render_image(const ThumbnailRenderContext& ctx, const fs::path& source, const fs::path& temporary,
                    std::uint32_t size, std::stop_token stop) {
  // The lambda gives QTRY a scope of its own: a decode failure lands in `made` instead of leaving
  // render_image, so the ffmpeg attempt can still follow.
  Status made = [&]() -> Status {
    Raster raster = QTRY(decode_image_file(source));
    return save_thumbnail_image(std::move(raster), temporary, size);
  }();
  // Without ffmpeg the in-process failure is the whole answer.
  if (made.ok() || !ctx.ffmpeg) return made;
  Result<ToolOutput> run = run_ffmpeg_once(
      ctx, build_ffmpeg_thumbnail_args(source, temporary, models::AssetType::Image, size, false), std::move(stop));
  std::string fallback_failure;
  if (!run) {
    // One that could not start, or was cancelled, is the answer alone; one that a
    // signal ended (a file-size limit, say) failed as a run with a bad exit does.
    if (coded_error_code(run.error()) != err::toolFailed.text()) return run.take_error();
    fallback_failure = run.error();
  } else if (run->status == 0) {
    return {};
  } else {
    fallback_failure = ffmpeg_failure_text(run->stderr_bytes);
  }
  remove_file_quietly(temporary);
  return fail(made.error() + "; FFmpeg: " + fallback_failure);
}

}  // namespace

// Counts the bits of the affinity mask, so a process pinned to 2 of 16 processors gets 2. A failed
// call and an empty mask both give none, which image_lane_count turns into 4 lanes.
std::optional<unsigned> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  return n > 0 ? std::optional<unsigned>(static_cast<unsigned>(n)) : std::nullopt;
}

// Three sizes can come out, so small changes of the requested size share cached pictures: 130 and
// 200 both give 256. The scheduler compares buckets, not requested sizes, so going from one to the
// other renders nothing again.
std::uint32_t thumbnail_size_bucket(std::uint32_t requested) {
  if (requested <= 128) return 128;
  if (requested <= 256) return 256;
  return 512;
}

// 4 processors give half = 2 and so 2 lanes, 7 give 3, and 16 give 8, cut to 6. A count of 0 or 1
// still gives 2.
std::size_t image_lane_count(std::optional<unsigned> processors) {
  if (!processors) return 4;
  const std::size_t half = *processors / 2;
  return std::min<std::size_t>(half >= 3 ? half : 2, 6);
}

ThumbnailOutcome render_thumbnail_job(const ThumbnailRenderContext& ctx, const ThumbnailJob& job,
                                      std::stop_token stop) {
  const models::Asset& asset = job.asset;
  // An asset with an existing preview file is rendered as an image whatever its own type, so a
  // video with a preview needs no frame taken. Kind 0 is a success without a path, not an error.
  const std::uint8_t kind = existing_preview_file(asset) ? 1 : static_cast<std::uint8_t>(asset.asset_type);
  if (kind == 0) return std::optional<std::string>();
  const fs::path source = thumbnail_source_path(asset);
  if (!is_regular_file_quiet(source)) return fail_code_only(err::fileMissing);

  std::optional<ThumbnailSourceFingerprint> fingerprint = job.fingerprint;
  if (!fingerprint) fingerprint = thumbnail_source_fingerprint(asset);
  const std::string key = fingerprint ? thumbnail_cache_key(*fingerprint) : std::string(16, '0');
  const std::string_view ext = thumbnail_extension(source);
  const fs::path folder = ctx.thumbnails_dir / std::to_string(job.size);
  // The name joins id, key and extension, so a source whose fingerprint gives another key misses
  // the old picture and is rendered anew.
  const fs::path final_path = folder / (asset.id + "." + key + "." + std::string(ext));

  // A usable picture under the final name ends the job without any rendering; an unusable one is
  // deleted and made again.
  if (is_regular_file_quiet(final_path)) {
    if (is_valid_cached_thumbnail(final_path)) return std::optional<std::string>(path_to_text(final_path));
    remove_file_quietly(final_path);
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error{coded_error_io(err::thumbnailCacheDirectory, ec)};
  // The temporary file lies in the folder of the final one, which keeps the rename within one
  // directory, and the fresh UUID keeps two renders of the same asset from writing to one file.
  const fs::path temporary = folder / (asset.id + "." + new_uuid_v4_hex() + ".tmp." + std::string(ext));

  Status rendered;
  switch (kind) {
    case 3:
      rendered = render_vector_thumbnail(*ctx.limit, ctx.tools, ctx.ffmpeg, source, temporary, job.size, stop);
      break;
    case 2:
      rendered = render_video_frame(ctx, source, temporary, job.size, stop);
      break;
    default:
      rendered = render_image(ctx, source, temporary, job.size, stop);
      break;
  }
  if (!rendered) {
    remove_file_quietly(temporary);
    return rendered.take_error();
  }
  // A renderer that reports success must also have left a usable picture, or the job fails here
  // and nothing reaches the final name.
  if (!is_regular_file_quiet(temporary) || !is_valid_cached_thumbnail(temporary)) {
    remove_file_quietly(temporary);
    return fail_code_only(err::thumbnailCreate);
  }
  remove_file_quietly(final_path);
  if (const int error = ctx.file_io->rename(temporary, final_path, Durability::replace); error != 0)
    return Error{coded_error_io(err::thumbnailSave, error)};
  // Older pictures of the asset go only after the new one is in place, so a failed render leaves
  // them alone.
  remove_thumbnail_variants(folder, asset.id, final_path);
  return std::optional<std::string>(path_to_text(final_path));
}

ThumbnailScheduler::~ThumbnailScheduler() { stop(); }

// Every lane is asked to stop before the first join, so they wind down side by side instead of one
// after the other. A second call finds no lanes and does nothing. It must not run on a lane
// thread, which would then join itself.
void ThumbnailScheduler::stop() {
  std::lock_guard lanes_lock(lanes_mu_);
  for (auto& lane : lanes_) lane.request_stop();
  lanes_.clear();  // joins
}

// The threads start while this body runs and use the queues, context_ and events_ at once, so
// those must be set in the initializer list or by their defaults, not after the spawn calls.
ThumbnailScheduler::ThumbnailScheduler(ThumbnailRenderContext context, EventSink& events, std::size_t image_lanes)
    : context_(std::move(context)), events_(&events) {
  std::lock_guard lanes_lock(lanes_mu_);
  auto spawn = [&](ThumbnailLane lane, std::size_t count, std::string_view name) {
    for (std::size_t i = 0; i < count; ++i) {
      std::string thread_name = std::string(name) + std::to_string(i);
      try {
        lanes_.emplace_back([this, lane, thread_name](std::stop_token stop) {
          set_current_thread_name(thread_name);
          thumbnail_lane_loop(stop, lane);
        });
      } catch (const std::system_error&) {
        // The lane simply has one thread fewer.
      }
    }
  };
  spawn(ThumbnailLane::Image, image_lanes, "vantorel-thumb-image-");
  spawn(ThumbnailLane::Video, 2, "vantorel-thumb-video-");
  spawn(ThumbnailLane::Vector, 2, "vantorel-thumb-vector-");
}

// Kinds count from 1 and queues from 0: image 1 is queue 0, video 2 is queue 1, vector 3 is queue
// 2, the same order as ThumbnailLane. `kind` must be 1, 2 or 3.
std::deque<ThumbnailJob>& ThumbnailScheduler::queue_of(std::uint8_t kind) { return queues_[kind - 1]; }

// Fingerprints are taken before the lock, so lanes are not held up meanwhile; the lock then covers
// the whole switch to the new request. With 7 as the last accepted generation, 6 is dropped, while
// a second 7 replaces the queues again.
void ThumbnailScheduler::enqueue_thumbnail_requests(std::uint64_t generation,
                                                    const std::vector<models::Asset>& assets,
                                                    std::uint32_t requested_size) {
  const std::uint32_t bucket = thumbnail_size_bucket(requested_size);
  std::vector<ThumbnailJob> jobs;
  std::unordered_set<std::string> seen;
  for (const models::Asset& asset : assets) {
    // The first entry of a repeated id wins.
    if (!seen.insert(asset.id).second) continue;
    ThumbnailJob job{asset, std::nullopt, bucket};
    // The id names the cache file: an id that is no UUID text gets no job.
    if (is_cache_safe_asset_id(asset.id)) job.fingerprint = thumbnail_source_fingerprint(asset);
    jobs.push_back(std::move(job));
  }
  {
    std::lock_guard lock(mu_);
    if (generation < generation_) return;
    generation_ = generation;
    size_ = bucket;
    pending_.clear();
    for (auto& queue : queues_) queue.clear();
    for (ThumbnailJob& job : jobs) {
      if (!job.fingerprint) continue;
      const std::string id = job.asset.id;
      pending_.insert(id);
      if (auto running = running_.find(id); running != running_.end()) {
        // A render already under way for the same source serves this request too, and an older
        // deferred job for it is out of date. A changed source waits in deferred_ until that
        // render ends. A changed size needs no entry, since size_ tells requeue_if_replaced.
        if (running->second.fingerprint == job.fingerprint)
          deferred_.erase(id);
        else
          deferred_.insert_or_assign(id, std::move(job));
        continue;
      }
      const std::uint8_t kind = job.fingerprint->kind;
      if (kind >= 1 && kind <= 3) queue_of(kind).push_back(std::move(job));
    }
  }
  // All lanes wait on one condition variable, so waking a single thread could pick one whose queue
  // is empty.
  wake_.notify_all();
}

std::set<std::string> ThumbnailScheduler::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

std::size_t ThumbnailScheduler::queued() const {
  std::lock_guard lock(mu_);
  return queues_[0].size() + queues_[1].size() + queues_[2].size();
}

// The caller must hold mu_; the unnamed lock argument stands as the reminder. A deferred job goes
// before a mere change of size and takes the current size as well. With a 128 job running when a
// request for 512 is accepted, the job goes back to the front of its queue with size 512. The id
// leaves running_ first, because take_job drops a job whose id is still there.
bool ThumbnailScheduler::requeue_if_replaced(const ThumbnailJob& job, std::unique_lock<std::mutex>&) {
  const std::string& id = job.asset.id;
  if (auto deferred = deferred_.find(id); deferred != deferred_.end()) {
    ThumbnailJob next = std::move(deferred->second);
    deferred_.erase(deferred);
    running_.erase(id);
    next.size = size_;
    queue_of(next.fingerprint->kind).push_front(std::move(next));
    wake_.notify_all();
    return true;
  }
  if (size_ != job.size) {
    running_.erase(id);
    ThumbnailJob resized = job;
    resized.size = size_;
    queue_of(job.fingerprint->kind).push_front(std::move(resized));
    wake_.notify_all();
    return true;
  }
  return false;
}

std::optional<ThumbnailJob> ThumbnailScheduler::take_job(std::stop_token stop, ThumbnailLane lane) {
  std::unique_lock lock(mu_);
  auto& queue = queues_[static_cast<std::size_t>(lane)];
  for (;;) {
    if (!wake_.wait(lock, stop, [&] { return !queue.empty(); })) return std::nullopt;
    ThumbnailJob job = std::move(queue.front());
    queue.pop_front();
    const std::string id = job.asset.id;
    // Drops a job that is no longer wanted or whose asset another thread is rendering.
    if (!pending_.count(id) || running_.count(id)) continue;
    // The job is entered as running before the check for a replacement, which takes the entry out
    // again when it puts a newer job in the queue.
    running_.insert_or_assign(id, job);
    if (requeue_if_replaced(job, lock)) continue;
    return job;
  }
}

// Gives true only when the outcome should be announced. An asset no longer wanted is dropped along
// with its deferred job, and a replaced one is announced after its next render. The generation
// handed back is the latest accepted one: a job queued under 4 and still wanted by request 5, with
// the same source and size, is announced as 5.
bool ThumbnailScheduler::finish_job(const ThumbnailJob& job, std::uint64_t& generation) {
  std::unique_lock lock(mu_);
  const std::string& id = job.asset.id;
  running_.erase(id);
  if (!pending_.count(id)) {
    deferred_.erase(id);
    return false;
  }
  if (requeue_if_replaced(job, lock)) return false;
  generation = generation_;
  return true;
}

void ThumbnailScheduler::thumbnail_lane_loop(std::stop_token stop, ThumbnailLane lane) {
  while (auto job = take_job(stop, lane)) {
    ThumbnailOutcome outcome = render_thumbnail_job(context_, *job, stop);
    // A stop asked for during the render ends the lane without an event, since a cancelled outcome
    // would look like a real failure.
    if (stop.stop_requested()) return;
    std::uint64_t generation = 0;
    if (!finish_job(*job, generation)) continue;
    ThumbnailResult result{generation, job->asset.id, std::nullopt, std::nullopt};
    if (outcome.ok())
      result.path = std::move(*outcome);
    else
      result.error = std::move(outcome).error();
    events_->emit(kThumbnailResultEvent, json::to_json(result));
  }
}

void add_thumbnail_parts(Services& services) {
  // The limit is built first, so that it outlives the lanes that wait on it.
  FfmpegLimit& limit = services.add_part<FfmpegLimit>();
  ThumbnailRenderContext context;
  context.thumbnails_dir = services.profile().thumbnails_dir();
  context.ffmpeg = locate_tool(kFfmpegFileName, kFfmpegPathVar, services.tools());
  context.tools = services.tools();
  context.limit = &limit;
  context.file_io = &services.file_io();
  // The scheduler comes last because its constructor starts the lanes, which read the context at
  // once.
  services.add_part<ThumbnailScheduler>(std::move(context), services.events(), image_lane_count(available_processors()));
}

}  // namespace quillet::media
