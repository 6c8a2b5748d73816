#pragma once
// Inspector previews: one large still picture of the selected asset, made on
// demand or ahead of time for the assets the user may select next, cached beside
// the thumbnails in "inspector-1024", "inspector-1600" and "inspector-2048"
// (<asset id>.<key>.<jpg|png>, the key of the thumbnail cache), reused while
// valid and trimmed when the folders grow past their budget. A video gets a
// preview only from its preview picture.
//
// Also the preview access scope: the folders under which the front end may load
// files.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "media/raster.h"
#include "services/services.h"

namespace quillet::media::inspector_preview {

// Up to 1024 gives 1024, up to 1600 gives 1600, more gives 2048.
std::uint32_t inspector_size_bucket(std::uint32_t requested);

// The three cache folders together may hold this much before the oldest
// previews go, down to the second figure.
inline constexpr std::uint64_t kInspectorCacheBudget = 419'430'400;
inline constexpr std::uint64_t kInspectorCacheTarget = 335'544'320;

using PreviewKey = std::pair<std::string, std::uint32_t>;  // asset id, bucket

// One per service context (a part, built after the ffmpeg limit its previews
// wait on): the pairs being made now, the prefetch backlog (at most 4) and its
// worker thread, started by the first prefetch.
class InspectorPreviewService {
 public:
  InspectorPreviewService() = default;
  ~InspectorPreviewService();
  InspectorPreviewService(const InspectorPreviewService&) = delete;
  InspectorPreviewService& operator=(const InspectorPreviewService&) = delete;
  // Asks the prefetch worker to end after the preview it is making; none starts after.
  void request_stop();
  // Ends and joins the prefetch worker; later backlogs are kept but not worked.
  void stop();

  // Waits while another thread makes the same pair, then holds it until release.
  void claim(const PreviewKey& key);
  void release(const PreviewKey& key);

  // Replaces the backlog; starts the worker with `make` on first use.
  void replace_pending(std::vector<PreviewKey> keys, std::function<void(const PreviewKey&)> make);
  std::vector<PreviewKey> pending() const;

 private:
  void worker_loop(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<PreviewKey> pending_;
  std::set<PreviewKey> in_flight_;
  bool worker_running_ = false;
  bool stopped_ = false;
  std::function<void(const PreviewKey&)> make_;
  std::jthread worker_;
};

// The preview path, none when the asset has no inspector preview (a video or an
// unknown file without preview picture), or a coded error.
Result<std::optional<std::string>> create_inspector_preview(Services& services, const std::string& asset_id,
                                                            std::uint32_t bucket);

// The body of prefetch_inspector_previews: the first 4 ids at the bucket of the
// size replace whatever was still waiting.
void prefetch_inspector_previews(Services& services, const std::vector<std::string>& asset_ids,
                                 std::uint32_t requested_size);

// The source decoded; JPEG files at the smallest DCT scale that still covers the
// bucket, falling back to the full decoder.
Result<media::Raster> load_inspector_source_image(const std::filesystem::path& source, std::uint32_t bucket);
// Shrunk into bucket x bucket (never enlarged), PNG keeping alpha or JPEG of
// quality 88.
Status save_inspector_preview_image(const std::filesystem::path& target, std::uint32_t bucket, media::Raster raster);
// At least 48 bytes and a header of 1..bucket pixels a side; else thumbnailCreate.
Status verify_inspector_preview(const std::filesystem::path& path, std::uint32_t bucket);
// Renames the finished preview into place through `io`; thumbnailSave with the
// system's text.
Status publish_inspector_preview(FileIo& io, const std::filesystem::path& temporary,
                                 const std::filesystem::path& final_path);
// Above the budget, the least recently written previews go until the target is
// met. Temporary files are neither counted nor removed.
void prune_inspector_preview_cache(const std::filesystem::path& thumbnails_dir);

// The folders under which the front end may load files (each with everything
// below it).
class PreviewAccessScope {
 public:
  void allow_directory(const std::filesystem::path& path);
  bool allows(const std::filesystem::path& path) const;
  std::vector<std::filesystem::path> granted() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> folders_;
};

void grant_preview_access(Services& services, const std::filesystem::path& path);

}  // namespace quillet::media::inspector_preview
