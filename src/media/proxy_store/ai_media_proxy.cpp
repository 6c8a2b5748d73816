/*
 * Makes reduced, marked copies of assets, keeps them in one folder with a catalog row each, and
 * prunes them by age and total size. create_ai_media_proxy derives a key from the source's
 * identity, takes that key's lock, and either hands out the existing copy or encodes, renames,
 * marks and records a new one. Each outcome carries an AiMediaProxyHold, and the prune spares held
 * paths. A row that the catalog has not taken yet lives in HeldAiMediaProxies beside the hold;
 * once the last hold goes, forget_unrecorded may remove the file under the same key lock.
 */
#include "media/proxy_store/ai_media_proxy.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "db/automation_v2/automation_proxies.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/sha256.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "media/derivatives.h"
#include "media/exiftool/exiftool_leftover.h"
#include "media/keyword_stills.h"
#include "media/thumbnail_cache.h"
#include "models/catalog/marker_time.h"
#include "services/run_keeper.h"

namespace quillet::media::proxy_store {

namespace fs = std::filesystem;

QUILLET_JSON_RECORD_DEFINE(AutomationProxyStats, field<&Self::jobs>("jobs"), field<&Self::files>("files"),
                           field<&Self::bytes>("bytes"), field<&Self::limit_bytes>("limitBytes"));
QUILLET_JSON_RECORD_DEFINE(CacheCleanupResult, field<&Self::removed_jobs>("removedJobs"),
                           field<&Self::removed_files>("removedFiles"), field<&Self::removed_bytes>("removedBytes"),
                           field<&Self::remaining_jobs>("remainingJobs"),
                           field<&Self::remaining_files>("remainingFiles"),
                           field<&Self::remaining_bytes>("remainingBytes"));

namespace {

constexpr std::uint32_t kProxySide = 2048;

Error cancelled() { return fail_code_only(err::automationPreparationCancelled); }

// Eight bytes, lowest first, whatever the machine's own byte order, so that a key comes out the
// same everywhere: 258 is written as 02 01 and six zero bytes.
void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A negative size in a row counts as 0; cast as it is, it would become a huge number and spoil the
// totals.
std::uint64_t positive(std::int64_t size) { return size > 0 ? static_cast<std::uint64_t>(size) : 0; }

// The proxy file as it now is, recorded ready.
AutomationProxy ready_row(const std::string& key, const models::Asset& asset, std::uint64_t size,
                          const std::string& modified_text, std::int64_t version, const std::string& marker,
                          const fs::path& final_path, std::chrono::system_clock::time_point now) {
  AutomationProxy row;
  row.id = key;
  row.asset_id = asset.id;
  row.source_size = static_cast<std::int64_t>(size);
  row.source_modified_at_utc = modified_text;
  row.asset_type = asset.asset_type;
  row.profile_version = version;
  row.identity_token = marker;
  row.proxy_path = path_to_text(final_path);
  std::error_code ec;
  // Read after the marker is written, since that changes the length, and is_recorded_proxy later
  // compares this very number. If it can't be read, 0 is stored; a file with content then fails
  // the comparison and is made again.
  const auto proxy_size = fs::file_size(final_path, ec);
  row.proxy_size = ec ? 0 : static_cast<std::int64_t>(proxy_size);
  row.state = "ready";
  row.created_at_utc = row.last_used_at_utc = catalog_timestamp(now);
  return row;
}

// A proxy is taken again only as it was left: a regular file, not a link to one
// (the name is looked at without following links), of the recorded size.
bool is_recorded_proxy(const fs::path& file, std::int64_t recorded_size) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == recorded_size;
}

// What follows the loss of a proxy's row, once nothing holds the proxy: its file
// goes, unless a make of the same proxy since holds it again or has stored a row
// that names it.
std::function<void()> forget_unrecorded(Services& services, AutomationProxy row) {
  // The row is copied in, but `services` is only referenced and must outlive the function. The
  // key's lock keeps a create_ai_media_proxy of the same key from putting a new file in place
  // between the checks and the removal.
  return [&services, row = std::move(row)] {
    const std::shared_ptr<std::mutex> key_lock = services.shared<ProxyLocks>().lock_for(row.id);
    std::lock_guard locked(*key_lock);
    if (services.shared<HeldAiMediaProxies>().held(row.proxy_path)) return;
    const auto stored = db::find_automation_proxy(services.catalog(), row.asset_id, row.source_size,
                                                  row.source_modified_at_utc, row.asset_type, row.profile_version);
    if (stored && *stored && (*stored)->proxy_path == row.proxy_path) return;
    media::remove_file_quietly(row.proxy_path);
  };
}

}  // namespace

std::optional<fs::path> proxies_folder_entry(const std::string& recorded, const fs::path& folder) {
  fs::path entry = fs::path(recorded).lexically_normal();
  // Compares text only, without reading the disk: for the folder /c/p, /c/p/a.jpg passes, while
  // /c/p/../a.jpg becomes /c/a.jpg and is refused, as is /c/p/sub/a.jpg. The folder must come
  // without a trailing slash, which normalising keeps and which would make the comparison fail.
  if (entry.parent_path() != folder.lexically_normal()) return std::nullopt;
  return entry;
}

std::shared_ptr<std::mutex> ProxyLocks::lock_for(const std::string& key) {
  std::lock_guard lock(mu_);
  // Callers with equal keys get the same mutex. `mu_` guards only the map; the caller locks the
  // returned mutex afterwards, so a long encode holds up its own key alone.
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Part of both the key and the row lookup: with a changed number no earlier proxy matches, so
// raise it when an encoder's output changes. Earlier files then stay until the prune takes them.
std::int64_t proxy_profile_version(models::AssetType type) { return type == models::AssetType::Image ? 4 : 5; }

std::string proxy_key(std::string_view asset_id, std::uint64_t size, std::string_view modified_text,
                      models::AssetType type, std::int64_t profile_version) {
  // The zero byte ends the id, which has no fixed length here; size and version take eight bytes
  // each. The type goes in by its enum value, so reordering AssetType changes the keys.
  std::string in(asset_id);
  in.push_back('\0');
  put_le64(in, size);
  in.append(modified_text);
  in.push_back(static_cast<char>(type));
  put_le64(in, static_cast<std::uint64_t>(profile_version));
  return sha256_hex(in);
}

std::string proxy_title_marker(std::string_view key, std::string_view extension) {
  // Serves as file name and embedded title at once. It takes half of the key's 64 hex digits and
  // is 45 characters long with "mp4" or "jpg".
  return "QL-PROXY-" + std::string(key.substr(0, 32)) + "." + std::string(extension);
}

// A failed encode, rename or marking removes the file it worked on and records nothing. The
// boolean in the outcome is true for a proxy taken again, false for one made here.
Result<ProxyOutcome> create_ai_media_proxy(Services& services, const models::Asset& asset, std::stop_token cancel) {
  if (cancel.stop_requested()) return cancelled();
  struct stat st {};
  if (::stat(asset.full_path.c_str(), &st) != 0) return Error{coded_error_io(err::fileMissing, errno)};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string modified = rfc3339_utc_nanos(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  const std::int64_t version = proxy_profile_version(asset.asset_type);
  const std::string key = proxy_key(asset.id, size, modified, asset.asset_type, version);
  const std::string marker = proxy_title_marker(key, asset.asset_type == models::AssetType::Video ? "mp4" : "jpg");
  const fs::path folder = services.profile().automation_proxies_dir();
  const fs::path final_path = folder / marker;

  media::FfmpegLimit& limit = services.part<media::FfmpegLimit>();
  HeldAiMediaProxies& held = services.shared<HeldAiMediaProxies>();
  const std::shared_ptr<std::mutex> key_lock = services.shared<ProxyLocks>().lock_for(key);
  // Before the lock, so that it goes after it: the last hold of a proxy whose row
  // is not stored takes the lock to remove the file.
  std::shared_ptr<AiMediaProxyHold> hold;
  // Held to the end of the call. A second call with the same key waits here and then finds the
  // first one's row or unrecorded proxy instead of encoding again.
  std::lock_guard locked(*key_lock);

  db::CatalogPool& pool = services.catalog();
  // A lookup that fails knows of no row: the proxy is made again under its name.
  const auto found = db::find_automation_proxy(pool, asset.id, static_cast<std::int64_t>(size), modified,
                                               asset.asset_type, version);
  if (found && *found) {
    const AutomationProxy& row = **found;
    const std::optional<fs::path> entry = proxies_folder_entry(row.proxy_path, folder);
    // Its path is used as it stands: only the plain one names the entry looked at.
    if (row.state == "ready" && entry && *entry == fs::path(row.proxy_path) &&
        is_recorded_proxy(*entry, row.proxy_size)) {
      hold = std::make_shared<AiMediaProxyHold>(services, row.proxy_path);
      // Refused, the proxy only keeps its older place in the prune's order.
      (void)db::touch_automation_proxy(pool, row.id);
      return ProxyOutcome{row, true, hold};
    }
    // A link goes itself, never what it names; a path outside the folder names
    // nothing of the cache's.
    if (entry) media::remove_file_quietly(*entry);
    (void)db::delete_automation_proxy(pool, row.id);
  }
  const std::string final_text = path_to_text(final_path);
  // Taken under the same text that ready_row stores, so that hold_unrecorded later adds to this
  // very entry, and early, so that the path counts as held through the whole encode.
  hold = std::make_shared<AiMediaProxyHold>(services, final_text);
  // Made by an earlier call whose row the catalog has not taken yet.
  if (const std::optional<AutomationProxy> unrecorded = held.unrecorded(final_text);
      unrecorded && is_recorded_proxy(final_path, unrecorded->proxy_size))
    return ProxyOutcome{*unrecorded, true, hold};
  if (cancel.stop_requested()) return cancelled();
  if (asset.asset_type == models::AssetType::Unknown) return fail_bare(err::automation_unknown_media_type);

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error{coded_error_io(err::automationCacheRead, ec)};
  // In the same folder, so that the rename stays within one file system; the UUID keeps the name
  // apart from what an interrupted call left behind.
  const fs::path temporary = folder / ("." + marker + "." + new_uuid_v4() + ".tmp");

  const fs::path source(asset.full_path);
  Status encoded;
  switch (asset.asset_type) {
    case models::AssetType::Vector:
      encoded = encode_vector_proxy(limit, services.tools(), source, temporary, cancel);
      break;
    case models::AssetType::Video:
      encoded = encode_video_proxy(limit, services.tools(), source, temporary, cancel);
      break;
    default:
      encoded = encode_raster_proxy(source, temporary, cancel);
      break;
  }
  if (!encoded) {
    media::remove_file_quietly(temporary);
    return encoded.take_error();
  }
  // The raster encoder looks at the token only before it starts, so a stop during its work is
  // noticed here.
  if (cancel.stop_requested()) {
    media::remove_file_quietly(temporary);
    return cancelled();
  }
  // Whatever file or link stands at the name goes (the link itself).
  std::error_code status_ec;
  if (const fs::file_type there = fs::symlink_status(final_path, status_ec).type();
      there == fs::file_type::regular || there == fs::file_type::symlink) {
    fs::remove(final_path, ec);
    if (ec) return Error{coded_error_io(err::automationCacheRemove, ec)};
  }
  if (const int error = services.file_io().rename(temporary, final_path, Durability::replace); error != 0) {
    media::remove_file_quietly(temporary);
    return Error{coded_error_io(err::automationCacheRead, error)};
  }
  // No proxy is recorded unmarked.
  if (Status marked = write_proxy_title_marker(services.tools(), final_path, marker, cancel); !marked) {
    media::remove_file_quietly(final_path);
    return marked.take_error();
  }
  AutomationProxy row = ready_row(key, asset, size, modified, version, marker, final_path, pool.clock().now());
  RunKeeper::Write store = [&pool, row]() -> Result<bool> {
    QTRY(db::upsert_automation_proxy(pool, row));
    return true;
  };
  // A returned token means that the row is still to be stored. It is kept with the hold, where a
  // later call for this key finds the row through `unrecorded`.
  if (std::shared_ptr<const void> kept = services.run_keeper().cache_row(std::move(store), forget_unrecorded(services, row)))
    held.hold_unrecorded(row, std::move(kept));
  return ProxyOutcome{std::move(row), false, hold};
}

Status encode_raster_proxy(const fs::path& source, const fs::path& output, std::stop_token cancel) {
  if (cancel.stop_requested()) return cancelled();
  return media::encode_still_jpeg(source, output, kProxySide, media::ResizeFilter::Lanczos3);
}

Status encode_vector_proxy(media::FfmpegLimit& limit, const ToolSearchContext& tools, const fs::path& source,
                           const fs::path& output, std::stop_token cancel) {
  if (cancel.stop_requested()) return cancelled();
  const auto ffmpeg = locate_tool(kFfmpegFileName, kFfmpegPathVar, tools);
  // ffmpeg may be absent: the optional is passed on as it is. An error after a stop is reported as
  // cancelled, not as a failed render.
  if (Status made = media::render_ai_proxy_image(limit, tools, ffmpeg, source, output, kProxySide, cancel); !made)
    return cancel.stop_requested() ? cancelled() : fail_bare(err::automation_vector_render, made.error());
  return {};
}

// The box is 1280x720 for landscape and square, 720x1280 for portrait, and `min` with the source's
// own size prevents enlarging. 1920x1080 gives 1280x720; 4000x3000 gets the same box, and keeping
// the aspect makes it 960x720. yuv420p needs even sides. The backslashes keep the commas inside
// the expression from ending the filter.
std::vector<std::string> video_proxy_args(const fs::path& source, const fs::path& output) {
  // `-f mp4` is needed because the output still has its .tmp name, from which ffmpeg can't tell
  // the format.
  return {"-y", "-i", source.native(), "-map_metadata", "-1", "-vf",
          "scale=w=min(if(gte(iw\\,ih)\\,1280\\,720)\\,iw):h=min(if(gte(iw\\,ih)\\,720\\,1280)\\,ih):"
          "force_original_aspect_ratio=decrease:force_divisible_by=2",
          "-c:v", "libx264", "-preset", "medium", "-crf", "27", "-maxrate", "2500k", "-bufsize", "5000k",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "80k", "-movflags", "+faststart", "-f", "mp4",
          output.native()};
}

Status encode_video_proxy(media::FfmpegLimit& limit, const ToolSearchContext& tools, const fs::path& source,
                          const fs::path& output, std::stop_token cancel) {
  const auto ffmpeg = locate_tool(kFfmpegFileName, kFfmpegPathVar, tools);
  if (!ffmpeg) return fail_bare(err::automation_ffmpeg_missing);
  const ToolOutput run =
      QTRY(media::run_ffmpeg_for_preparation(limit, *ffmpeg, video_proxy_args(source, output), cancel));
  if (run.status == 0) return {};
  return fail_bare(err::automation_ffmpeg_failed, trim_unicode_whitespace(utf8_lossy(run.stderr_bytes)));
}

Status write_proxy_title_marker(const ToolSearchContext& tools, const fs::path& proxy, std::string_view marker,
                                std::stop_token cancel) {
  const auto exiftool = locate_tool(kExiftoolFileName, kExiftoolPathVar, tools);
  if (!exiftool) return fail_bare(err::automation_exiftool_missing);
  const std::string cancel_text = coded_error_code_only(err::automationPreparationCancelled);
  ToolOutput written;
  {
    // From the look at the temporary file to the end of the write.
    const exiftool::ExifToolWriteLock lock = QTRY(exiftool::ExifToolWriteLock::take({path_to_text(proxy)}, cancel));
    Result<std::optional<std::string>> cleared = lock.clear_leftover(path_to_text(proxy));
    if (!cleared) return fail_bare(err::automation_xmp_write_failed, cleared.error());
    if (*cleared) return fail_bare(err::automation_xmp_write_failed, **cleared);
    std::vector<std::string> args = {"-overwrite_original", "-XMP-dc:Title=" + std::string(marker)};
    if (lower_extension(proxy) == "mp4") args.push_back("-QuickTime:Title=" + std::string(marker));
    args.push_back(proxy.native());
    written = QTRY(run_tool(*exiftool, args, cancel, cancel_text, kExiftoolRunOptions));
  }
  if (written.status != 0)
    return fail_bare(err::automation_xmp_write_failed, trim_unicode_whitespace(utf8_lossy(written.stderr_bytes)));
  const ToolOutput read =
      QTRY(run_tool(*exiftool, {"-s3", "-XMP-dc:Title", proxy.native()}, cancel, cancel_text, kExiftoolRunOptions));
  const std::string title = trim_unicode_whitespace(utf8_lossy(read.stdout_bytes));
  // A zero status from the write is not enough: the title read back must equal the marker exactly.
  // For mp4 it is the XMP title that is compared, not the QuickTime one.
  if (read.status != 0 || title != marker)
    return fail_bare(err::automation_xmp_verify_failed, "expected " + std::string(marker) + ", got " + title);
  return {};
}

Result<AutomationProxyStats> automation_proxy_cache_stats(db::CatalogPool& pool, std::uint64_t limit_bytes) {
  const std::vector<AutomationProxy> rows = QTRY(db::list_automation_proxies_lru(pool));
  AutomationProxyStats stats;
  // Counted from the rows, not from the folder: a file without a row does not show up.
  stats.files = rows.size();
  for (const AutomationProxy& row : rows) stats.bytes += positive(row.proxy_size);
  stats.limit_bytes = limit_bytes;
  return stats;
}

Result<CacheCleanupResult> prune_ai_media_proxies(db::CatalogPool& pool, const fs::path& proxies_dir,
                                                  std::uint64_t limit_bytes, std::uint64_t max_age_days,
                                                  std::chrono::system_clock::time_point now,
                                                  const std::unordered_set<std::string>& held) {
  // Rows come least recently used first, so the size limit takes the oldest. With sizes 40, 30 and
  // 50, a limit of 100 and all of them recent, the total is 120: the first goes, 80 remain and the
  // others stay. Held and active rows count in the total but are skipped, so the limit may stay
  // exceeded.
  const std::vector<AutomationProxy> rows = QTRY(db::list_automation_proxies_lru(pool));
  auto active = QTRY(db::list_active_proxy_paths(pool));
  active.insert(held.begin(), held.end());
  std::uint64_t total = 0;
  for (const AutomationProxy& row : rows) total += positive(row.proxy_size);
  std::uint64_t remaining = total;

  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  const auto now_seconds = floor<seconds>(since);
  constexpr std::uint64_t kMaxDays = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 86400;
  // The cap keeps days times 86400 within a signed 64-bit number. 30 days give 2592000 seconds; 0
  // days put the cutoff at `now`, so rows last used before that expire at once.
  const auto age_seconds = static_cast<std::int64_t>(std::min(max_age_days, kMaxDays) * 86400);
  const models::Instant cutoff{now_seconds.count() - age_seconds,
                               static_cast<std::uint32_t>(duration_cast<nanoseconds>(since - now_seconds).count())};

  CacheCleanupResult result;
  for (const AutomationProxy& row : rows) {
    if (active.count(row.proxy_path)) continue;
    const auto last_used = models::parse_rfc3339(row.last_used_at_utc);
    // Staying takes all three: a readable time, a recent use and a total within the limit. An
    // unreadable time is treated as expired.
    if (last_used && *last_used >= cutoff && remaining <= limit_bytes) continue;
    // The file goes before the row: if deleting the row fails, a row without a file is left, which
    // create_ai_media_proxy notices, whereas the other order could leave a file that no row names.
    // For a path outside the folder only the row goes.
    if (const auto entry = proxies_folder_entry(row.proxy_path, proxies_dir)) media::remove_file_quietly(*entry);
    QTRY(db::delete_automation_proxy(pool, row.id));
    const std::uint64_t size = positive(row.proxy_size);
    remaining = remaining > size ? remaining - size : 0;
    ++result.removed_files;
    result.removed_bytes += size;
  }
  result.remaining_files = rows.size() - result.removed_files;
  result.remaining_bytes = total > result.removed_bytes ? total - result.removed_bytes : 0;
  return result;
}

void HeldAiMediaProxies::hold(const std::string& path) {
  std::lock_guard lock(mu_);
  ++held_[path].count;
}

void HeldAiMediaProxies::release(const std::string& path) {
  std::vector<std::shared_ptr<const void>> let_go;
  {
    std::lock_guard lock(mu_);
    const auto found = held_.find(path);
    if (found == held_.end() || --found->second.count > 0) return;
    // Moved out first, because erasing the entry would otherwise destroy the tokens while `mu_` is
    // held.
    let_go = std::move(found->second.kept);
    held_.erase(found);
  }
  // Outside the lock: a row given up here removes the file, which looks at the holds.
  let_go.clear();
}

std::unordered_set<std::string> HeldAiMediaProxies::paths() const {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> out;
  for (const auto& [path, held] : held_) out.insert(path);
  return out;
}

bool HeldAiMediaProxies::held(const std::string& path) const {
  std::lock_guard lock(mu_);
  return held_.contains(path);
}

void HeldAiMediaProxies::hold_unrecorded(const AutomationProxy& row, std::shared_ptr<const void> kept) {
  std::lock_guard lock(mu_);
  // Call this only while a hold on the path exists: a fresh entry would count as held with nobody
  // to release it. A second row for the path replaces the first, but both tokens stay until the
  // last release.
  Held& held = held_[row.proxy_path];
  held.unrecorded = row;
  held.kept.push_back(std::move(kept));
}

std::optional<AutomationProxy> HeldAiMediaProxies::unrecorded(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto found = held_.find(path);
  return found == held_.end() ? std::nullopt : found->second.unrecorded;
}

AiMediaProxyHold::AiMediaProxyHold(Services& services, std::string path)
    : held_(&services.shared<HeldAiMediaProxies>()), path_(std::move(path)) {
  held_->hold(path_);
}

// The source is left with a null pointer and releases nothing, so one hold still means one
// release.
AiMediaProxyHold::AiMediaProxyHold(AiMediaProxyHold&& other) noexcept
    : held_(std::exchange(other.held_, nullptr)), path_(std::move(other.path_)) {}

AiMediaProxyHold::~AiMediaProxyHold() {
  if (held_) held_->release(path_);
}

Result<CacheCleanupResult> prune_ai_media_proxies(Services& services, std::uint64_t limit_bytes,
                                                  std::uint64_t max_age_days) {
  // The held paths are copied at this moment; the prune itself works without the registry's lock.
  return prune_ai_media_proxies(services.catalog(), services.profile().automation_proxies_dir(), limit_bytes,
                                max_age_days, services.clock().now(), services.shared<HeldAiMediaProxies>().paths());
}

}  // namespace quillet::media::proxy_store
