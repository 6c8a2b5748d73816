/*
 * Makes reduced previews of catalog assets in one cache folder per size and returns the path of
 * the finished file. Direct requests and the background prefetch worker both go through
 * make_preview, which claims the asset and size, reuses a cached file that still verifies, or
 * renders to a temporary name, verifies it, renames it into place and prunes the cache.
 * InspectorPreviewService guards the claimed keys, the backlog and the worker's state with one
 * mutex, and one condition variable wakes both kinds of waiter. PreviewAccessScope separately
 * keeps the list of folders that previews may be read from.
 */
#include "media/inspector_preview/inspector_preview.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "db/repository/assets/logical_assets.h"
#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "media/eps.h"
#include "media/ffmpeg.h"
#include "media/image_codec.h"
#include "media/thumbnail_cache.h"
#include "tools/tools.h"

namespace quillet::media::inspector_preview {

namespace fs = std::filesystem;

namespace {

// Pruning visits just the folders named after these sizes, so they must match what
// inspector_size_bucket returns.
constexpr std::uint32_t kBuckets[] = {1024, 1600, 2048};

// What making a preview uses; taken from the context before any worker starts,
// so the worker never looks services up. All of it outlives the worker, which
// the service's stop joins before anything goes.
struct PreviewEnv {
  PreviewEnv(db::CatalogPool& catalog, fs::path thumbnails_dir, const ToolSearchContext& tools, media::FfmpegLimit& limit,
             InspectorPreviewService& service, FileIo& io, std::stop_token exit)
      : catalog(catalog),
        thumbnails_dir(std::move(thumbnails_dir)),
        tools(tools),
        limit(limit),
        service(service),
        io(io),
        exit(std::move(exit)) {}

  db::CatalogPool& catalog;
  fs::path thumbnails_dir;
  const ToolSearchContext& tools;
  media::FfmpegLimit& limit;
  InspectorPreviewService& service;
  FileIo& io;
  // The program's exit cuts a render short, whether asked for or prefetched.
  std::stop_token exit;
};

PreviewEnv env_of(Services& services) {
  return PreviewEnv{services.catalog(),
                    services.profile().thumbnails_dir(),
                    services.tools(),
                    services.part<media::FfmpegLimit>(),
                    services.part<InspectorPreviewService>(),
                    services.file_io(),
                    services.exit_token()};
}

// Holds one key for a scope, so every early return of make_preview gives it back. A copy would
// release the key twice. Claiming a key the same thread already holds would wait forever.
class Claim {
 public:
  Claim(InspectorPreviewService& service, PreviewKey key) : service_(service), key_(std::move(key)) {
    service_.claim(key_);
  }
  ~Claim() { service_.release(key_); }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  InspectorPreviewService& service_;
  PreviewKey key_;
};

bool is_jpeg_name(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return ext == "jpg" || ext == "jpe" || ext == "jpeg" || ext == "jfif";
}

// The last-write time becomes now; the preview stays out of the next pruning.
void touch_modified_time(const fs::path& path) {
  // The access time is left alone. A failure is ignored, as it costs no more than an earlier
  // pruning.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

Result<std::optional<std::string>> make_preview(const PreviewEnv& env, const std::string& asset_id,
                                                std::uint32_t bucket) {
  // Taken before the cache is looked at: a second caller for the same asset and size waits here,
  // then finds the file the first one made instead of rendering it again.
  Claim claim(env.service, PreviewKey{asset_id, bucket});
  const std::vector<models::Asset> found = QTRY(db::load_assets_with_members(env.catalog, {asset_id}));
  if (found.empty()) return fail_code_only(err::assetNotInCatalog);
  const models::Asset& asset = found.front();
  const std::optional<fs::path> ffmpeg = locate_tool(kFfmpegFileName, kFfmpegPathVar, env.tools);

  // An existing preview file wins over the asset's type, so a vector asset is rendered from its
  // source only without one. Other types without a preview succeed with an empty result, which is
  // not an error.
  const bool has_preview = media::existing_preview_file(asset).has_value();
  const bool vector = !has_preview && asset.asset_type == models::AssetType::Vector;
  if (!has_preview && asset.asset_type != models::AssetType::Image && !vector) return std::optional<std::string>();
  const fs::path source = media::thumbnail_source_path(asset);
  if (!is_regular_file_quiet(source)) return fail_code_only(err::fileMissing);
  const auto fingerprint = media::thumbnail_source_fingerprint(asset);
  if (!fingerprint) return fail_code_only(err::fileMissing);

  const std::string ext(media::thumbnail_extension(source));
  const fs::path folder = env.thumbnails_dir / ("inspector-" + std::to_string(bucket));
  // The key in the name comes from the source's fingerprint, so once the fingerprint changes the
  // old preview is no longer looked up.
  const fs::path final_path = folder / (asset.id + "." + media::thumbnail_cache_key(*fingerprint) + "." + ext);
  // A cached file that fails the check is removed below and made again.
  if (is_regular_file_quiet(final_path) && verify_inspector_preview(final_path, bucket).ok()) {
    touch_modified_time(final_path);
    return std::optional<std::string>(path_to_text(final_path));
  }
  media::remove_file_quietly(final_path);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error{coded_error_io(err::thumbnailCacheDirectory, ec)};

  // The same folder keeps the rename within one directory, and the random part keeps attempts
  // apart. Pruning skips names with ".tmp.". The extension stays last because the output format is
  // chosen by it.
  const media::RemoveOnExit temporary(folder / (asset.id + "." + new_uuid_v4_hex() + ".tmp." + ext));
  if (vector) {
    QTRY(media::render_vector_thumbnail(env.limit, env.tools, ffmpeg, source, temporary.path(), bucket, env.exit));
  } else {
    media::Raster raster = QTRY(load_inspector_source_image(source, bucket));
    QTRY(save_inspector_preview_image(temporary.path(), bucket, std::move(raster)));
  }
  // Checked before the rename, so a bad render never gets the final name.
  QTRY(verify_inspector_preview(temporary.path(), bucket));
  QTRY(publish_inspector_preview(env.io, temporary.path(), final_path));
  // Both clean-ups wait for a successful rename; a failed render returns before them.
  media::remove_thumbnail_variants(folder, asset.id, final_path);
  prune_inspector_preview_cache(env.thumbnails_dir);
  return std::optional<std::string>(path_to_text(final_path));
}

}  // namespace

// Rounds up to the next size, so 1025 gives 1600, but anything above 2048 gets 2048.
std::uint32_t inspector_size_bucket(std::uint32_t requested) {
  if (requested <= 1024) return 1024;
  if (requested <= 1600) return 1600;
  return 2048;
}

InspectorPreviewService::~InspectorPreviewService() { stop(); }

// Only signals and does not wait for a render in progress. The lock orders it against
// replace_pending, which either has started the worker already or sees stopped_ and does not.
void InspectorPreviewService::request_stop() {
  std::lock_guard lock(mu_);
  // Stopped, so no later backlog starts the worker again.
  stopped_ = true;
  if (worker_.joinable()) worker_.request_stop();
}

// Joins without holding the mutex, because the worker needs it to wake from its wait and return.
// Calling it again does nothing more, so the destructor may follow an explicit stop.
void InspectorPreviewService::stop() {
  request_stop();
  // Stopped, so replace_pending no longer touches the thread.
  if (worker_.joinable()) worker_.join();
}

void InspectorPreviewService::claim(const PreviewKey& key) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !in_flight_.count(key); });
  in_flight_.insert(key);
}

void InspectorPreviewService::release(const PreviewKey& key) {
  {
    std::lock_guard lock(mu_);
    in_flight_.erase(key);
  }
  // All waiters are woken because the worker shares this condition variable; a single wake-up
  // could go to one whose condition is still false.
  changed_.notify_all();
}

// Replaces the backlog rather than adding to it: if the worker is on A with B and C waiting, a
// call with D leaves only D, while A is finished. The function is kept only by the call that
// starts the worker; later ones are dropped, so each must do the same work.
void InspectorPreviewService::replace_pending(std::vector<PreviewKey> keys,
                                              std::function<void(const PreviewKey&)> make) {
  {
    std::lock_guard lock(mu_);
    pending_.assign(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    if (!worker_running_ && !stopped_) {
      worker_running_ = true;
      // Set before the thread starts and not changed while it runs, which lets the worker call it
      // without the lock.
      make_ = std::move(make);
      try {
        worker_ = std::jthread([this](std::stop_token stop) { worker_loop(stop); });
      } catch (const std::system_error&) {
        // Carry on without prefetching; the next call tries again.
        worker_running_ = false;
      }
    }
  }
  changed_.notify_all();
}

std::vector<PreviewKey> InspectorPreviewService::pending() const {
  std::lock_guard lock(mu_);
  return {pending_.begin(), pending_.end()};
}

// The wait returns false when a stop finds the backlog empty; the separate stop test covers a
// backlog that still has entries. The key is taken under the lock but rendered outside it, so
// claims and new backlogs are not held up.
void InspectorPreviewService::worker_loop(std::stop_token stop) {
  set_current_thread_name("inspector-preview");
  for (;;) {
    PreviewKey key;
    {
      std::unique_lock lock(mu_);
      // Asked to stop, it leaves the backlog as it is.
      if (!changed_.wait(lock, stop, [&] { return !pending_.empty(); }) || stop.stop_requested()) return;
      key = std::move(pending_.front());
      pending_.pop_front();
    }
    make_(key);  // outcomes of prefetching are not reported
  }
}

Result<std::optional<std::string>> create_inspector_preview(Services& services, const std::string& asset_id,
                                                            std::uint32_t bucket) {
  // The size is used as given. One that did not come from inspector_size_bucket would land in a
  // folder that pruning does not visit.
  return make_preview(env_of(services), asset_id, bucket);
}

void prefetch_inspector_previews(Services& services, const std::vector<std::string>& asset_ids,
                                 std::uint32_t requested_size) {
  const std::uint32_t bucket = inspector_size_bucket(requested_size);
  std::vector<PreviewKey> keys;
  // Only the first four are prefetched, in the order given.
  for (std::size_t i = 0; i < asset_ids.size() && i < 4; ++i) keys.emplace_back(asset_ids[i], bucket);
  const PreviewEnv env = env_of(services);
  // The environment is captured by value because the worker keeps the function after this call
  // returns.
  env.service.replace_pending(std::move(keys), [env](const PreviewKey& key) {
    (void)make_preview(env, key.first, key.second);
  });
}

// For a JPEG name with a readable header, asks the decoder for a reduced picture, which spares
// decoding all pixels of a large photo. Whatever goes wrong on that path falls through to a plain
// full decode.
Result<media::Raster> load_inspector_source_image(const fs::path& source, std::uint32_t bucket) {
  if (is_jpeg_name(source)) {
    if (auto header = media::probe_image_dimensions(source); header && header->width && header->height) {
      media::DecodeOptions options;
      const std::uint32_t longer = std::max(header->width, header->height);
      if (bucket < longer) {
        auto side = [&](std::uint32_t s) {
          // Scales by the longer side, rounding up in 64 bits so the product cannot overflow: 6000
          // x 4000 with bucket 1024 gives 1024 x 683.
          const auto v = (static_cast<std::uint64_t>(bucket) * s + longer - 1) / longer;
          return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 65535));
        };
        options.jpeg_reduce_to = media::PixelSize{side(header->width), side(header->height)};
      }
      options.format = media::ImageFormat::Jpeg;
      // The name may not match the content: the probe goes by the bytes, so a PNG called .jpg gets
      // this far. A failed decode is therefore retried without the fixed format.
      if (auto reduced = media::decode_image_file(source, options); reduced.ok()) return reduced;
    }
  }
  return media::decode_image_file(source);
}

Status save_inspector_preview_image(const fs::path& target, std::uint32_t bucket, media::Raster raster) {
  // Pictures already within the bucket are not enlarged: 800 x 600 stays as it is for 1024. The 88
  // is the JPEG quality and has no effect on a PNG target.
  return media::save_fitted_image(std::move(raster), target, bucket, false, 88);
}

// Looks at the file size and header only, so it is cheap enough to run on each cache hit. Both
// sides must be non-zero and no larger than the bucket.
Status verify_inspector_preview(const fs::path& path, std::uint32_t bucket) {
  struct stat st {};
  const auto dims = ::stat(path.c_str(), &st) == 0 && st.st_size >= 48 ? media::probe_image_dimensions(path)
                                                                         : std::nullopt;
  if (!dims || dims->width == 0 || dims->height == 0 || dims->width > bucket || dims->height > bucket)
    return fail_code_only(err::thumbnailCreate);
  return {};
}

Status publish_inspector_preview(FileIo& io, const fs::path& temporary, const fs::path& final_path) {
  // A cache file: one lost to a power cut is made again.
  if (const int error = io.rename(temporary, final_path, Durability::replace); error != 0)
    return Error{coded_error_io(err::thumbnailSave, error)};
  return {};
}

// Nothing is removed until the total exceeds the budget; then the oldest files go until it is down
// to the target. Since a cache hit renews the modification time, oldest means least recently used.
void prune_inspector_preview_cache(const fs::path& thumbnails_dir) {
  struct Entry {
    struct timespec modified;
    std::uint64_t size;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  for (std::uint32_t bucket : kBuckets) {
    std::error_code ec;
    fs::directory_iterator it(thumbnails_dir / ("inspector-" + std::to_string(bucket)), ec);
    // A missing or unreadable folder ends only its own scan, and the other sizes are still
    // counted.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      struct stat st {};
      // lstat looks at a link itself, so links are skipped and their targets' sizes not counted.
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
      // May belong to a render still running for another key; removing it would make that render
      // fail.
      if (it->path().filename().native().find(".tmp.") != std::string::npos) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      entries.push_back(Entry{st.st_mtim, size, it->path()});
      // Stops at the maximum instead of wrapping round to a small total that would look within
      // budget.
      total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    }
  }
  if (total <= kInspectorCacheBudget) return;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
  });
  for (const Entry& entry : entries) {
    if (total <= kInspectorCacheTarget) break;
    // A file that could not be removed still counts, so the loop goes on to newer ones to reach
    // the target.
    if (remove_cache_file(thumbnails_dir, entry.path)) total = total > entry.size ? total - entry.size : 0;
  }
}

void PreviewAccessScope::allow_directory(const fs::path& path) {
  std::lock_guard lock(mu_);
  // Normalised as text only, without resolving links: /a/b/../c becomes /a/c. Different spellings
  // of a folder thus share one entry.
  const fs::path folder = path.lexically_normal();
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
}

// With no folder granted yet, every path is refused.
bool PreviewAccessScope::allows(const fs::path& path) const {
  std::lock_guard lock(mu_);
  return std::any_of(folders_.begin(), folders_.end(),
                     [&](const fs::path& folder) { return path_within(path, folder); });
}

std::vector<fs::path> PreviewAccessScope::granted() const {
  std::lock_guard lock(mu_);
  // Copied while the lock is held, so the caller's list is not affected by later grants.
  return folders_;
}

void grant_preview_access(Services& services, const fs::path& path) {
  services.shared<PreviewAccessScope>().allow_directory(path);
}

}  // namespace quillet::media::inspector_preview
