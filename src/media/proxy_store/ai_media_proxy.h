#pragma once
// Proxies of media files for the AI runs: a JPEG of at most 2048 pixels a side for
// photos and vectors, an MP4 of at most 1280 x 720 (720 x 1280 upright) for
// videos, with no metadata of the source and the proxy's own name written into
// its XMP title. Proxies live in the profile's "automation-proxies" cache folder,
// one row of `automation_proxies` each, found again by the revision of their
// source (size, modification time, type, profile version) and pruned least
// recently used first.
//
// The row is the cache's, not the run's: a proxy whose file is made and checked is
// used whether or not the catalog takes its row. A refused row is kept by the run
// keeper while the proxy is held and given up with the proxy's last hold, which
// then removes the file, so that no file is left that no row names (the prune
// works from rows). A proxy fails only on its own file's cause.
//
// Errors are coded errors (cancellation, missing source, cache folder) or plain
// texts that start with a translation key (err::automation_ffmpeg_failed).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "media/ffmpeg.h"
#include "models/automation/proxies.h"
#include "models/catalog/asset.h"
#include "services/services.h"

namespace quillet::media::proxy_store {

// One mutex per proxy key: two makers of one proxy go one after the other.
// Entries stay for the life of the context.
class ProxyLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

class AiMediaProxyHold;

struct ProxyOutcome {
  AutomationProxy proxy;
  bool reused = false;
  // The proxy held while a copy lives: spared by every prune and, while its row is
  // not stored, kept on disk. Whoever uses the proxy keeps it until done.
  std::shared_ptr<AiMediaProxyHold> hold;
};

// 4 for photos, 5 for every other type.
std::int64_t proxy_profile_version(models::AssetType type);
// SHA-256 (hex) of: asset id, 0x00, size (u64 LE), time text (the modification time
// as rfc3339_utc_nanos), type code (1 byte), profile version (u64 LE).
std::string proxy_key(std::string_view asset_id, std::uint64_t size, std::string_view modified_text,
                      models::AssetType type, std::int64_t profile_version);
// "QL-PROXY-" + the key's first 32 digits + "." + extension.
std::string proxy_title_marker(std::string_view key, std::string_view extension);
// The entry directly in the proxies folder `folder` that a row's recorded path
// names, read as text (no link resolved); none for a path elsewhere.
std::optional<std::filesystem::path> proxies_folder_entry(const std::string& recorded,
                                                          const std::filesystem::path& folder);

// The proxy of the asset, reused while its source is unchanged (a proxy in use
// whose row is not stored included), else made now. A refused or failed lookup
// reads as no row and a refused touch of a reused row is ignored: only the proxy's
// own file fails it.
Result<ProxyOutcome> create_ai_media_proxy(Services& services, const models::Asset& asset, std::stop_token cancel);

Status encode_raster_proxy(const std::filesystem::path& source, const std::filesystem::path& output,
                           std::stop_token cancel);
Status encode_vector_proxy(media::FfmpegLimit& limit, const ToolSearchContext& tools,
                           const std::filesystem::path& source, const std::filesystem::path& output,
                           std::stop_token cancel);
Status encode_video_proxy(media::FfmpegLimit& limit, const ToolSearchContext& tools,
                          const std::filesystem::path& source, const std::filesystem::path& output,
                          std::stop_token cancel);
// The 28 ffmpeg arguments of a video proxy.
std::vector<std::string> video_proxy_args(const std::filesystem::path& source, const std::filesystem::path& output);

// Writes the marker as the XMP title (and the QuickTime title of an MP4) and
// reads the XMP title back; `cancel` kills ExifTool ("quillet:automationPreparationCancelled").
// Every ExifTool write into the program's own folders goes through here (the
// proxy cache under the proxy's lock, a job's own inputs): what a killed ExifTool
// left beside the file is cleared first, under the rule and the lock of
// media::exiftool::ExifToolWriteLock, held to the end of the write, so that it
// cannot refuse every later write of the file; a leftover that stays fails the
// write with "automation.xmp_write_failed: " and why.
Status write_proxy_title_marker(const ToolSearchContext& tools, const std::filesystem::path& proxy,
                                std::string_view marker, std::stop_token cancel);

struct AutomationProxyStats {
  std::uint64_t jobs = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t limit_bytes = 0;
  bool operator==(const AutomationProxyStats&) const = default;
};
QUILLET_JSON_RECORD(AutomationProxyStats);

struct CacheCleanupResult {
  std::uint64_t removed_jobs = 0;
  std::uint64_t removed_files = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t remaining_jobs = 0;
  std::uint64_t remaining_files = 0;
  std::uint64_t remaining_bytes = 0;
  bool operator==(const CacheCleanupResult&) const = default;
};
QUILLET_JSON_RECORD(CacheCleanupResult);

Result<AutomationProxyStats> automation_proxy_cache_stats(db::CatalogPool& pool, std::uint64_t limit_bytes);
// Least recently used first, every proxy neither named by an active job nor in
// `held` goes when its last use is older than `max_age_days` (or unreadable) or
// while the cache is above `limit_bytes`. Files outside `proxies_dir` are never
// touched.
Result<CacheCleanupResult> prune_ai_media_proxies(db::CatalogPool& pool, const std::filesystem::path& proxies_dir,
                                                  std::uint64_t limit_bytes, std::uint64_t max_age_days,
                                                  std::chrono::system_clock::time_point now,
                                                  const std::unordered_set<std::string>& held = {});

// The proxies in use (by work that has no job rows: keyword runs, people requests;
// by any caller while it keeps an outcome): a service-context object that every
// prune of the program consults. It also knows which of them have no stored row.
class HeldAiMediaProxies {
 public:
  void hold(const std::string& path);
  // The last release of a proxy whose row is not stored lets go of the row's
  // keeper holds, which may take the proxy's lock: never released under it.
  void release(const std::string& path);
  std::unordered_set<std::string> paths() const;
  bool held(const std::string& path) const;
  // The proxy at `row.proxy_path`, held now, has no stored row; `kept` is the
  // keeper's hold on the row's write, let go with the proxy's last hold.
  void hold_unrecorded(const AutomationProxy& row, std::shared_ptr<const void> kept);
  // The row of the proxy held at `path` that is not stored, if any.
  std::optional<AutomationProxy> unrecorded(const std::string& path) const;

 private:
  struct Held {
    std::size_t count = 0;
    std::optional<AutomationProxy> unrecorded;
    std::vector<std::shared_ptr<const void>> kept;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Held> held_;
};

// Keeps one proxy from every prune while it lives, and one whose row is not
// stored on disk.
class AiMediaProxyHold {
 public:
  AiMediaProxyHold(Services& services, std::string path);
  AiMediaProxyHold(AiMediaProxyHold&& other) noexcept;
  AiMediaProxyHold& operator=(AiMediaProxyHold&&) = delete;
  AiMediaProxyHold(const AiMediaProxyHold&) = delete;
  ~AiMediaProxyHold();

 private:
  HeldAiMediaProxies* held_;
  std::string path_;
};

// The prune of the program's cache folder with the held proxies spared, at the
// service clock's now.
Result<CacheCleanupResult> prune_ai_media_proxies(Services& services, std::uint64_t limit_bytes,
                                                  std::uint64_t max_age_days);

}  // namespace quillet::media::proxy_store
