/*
 * Keeps keyword candidates as JSON files in the profile, one for each hashed state of media file,
 * texts and connector. When that state changes the key changes too, so the old entry is no longer
 * asked for and stays until pruning or clearing takes it. Entries meet the same limits on writing
 * and on reading, and a read that finds an expired or unusable one removes it and answers a miss.
 * Statistics and pruning work from one directory listing, and all removals go through one helper
 * that stays inside the profile.
 */
#include "ai/getty_keywords/candidate_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/read_file.h"
#include "lib/sha256.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "platform/folder_walk.h"
#include "services/services.h"

namespace quillet::ai::getty_keywords {

namespace {

constexpr size_t kKeywords1Max = 300;
constexpr size_t kKeywords2Max = 600;
constexpr size_t kHeadingsMax = 200;
constexpr size_t kHeadingTermsMax = 50;
constexpr size_t kTextMaxChars = 120;
// Goes into every hashed state, so another value here changes every key and the existing entries
// are no longer found.
constexpr std::int64_t kStillProfile = 512;

std::int64_t now_seconds(Services& services) {
  using namespace std::chrono;
  // Rounds down to whole seconds, the unit of the stored creation times and of the age limit.
  return floor<seconds>(services.clock().now()).time_since_epoch().count();
}

// The creation time comes from a file and can be any 64-bit number, so a plain subtraction could
// overflow. A very negative time then counts as infinitely old, and overflow the other way gives
// the smallest number, which readers see as lying in the future.
std::int64_t saturating_age(std::int64_t now, std::int64_t then) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age))
    return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return age;
}

bool is_hex_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The key becomes a file name, and the hex test keeps separators and dots out of it, so the path
// cannot leave the folder.
Result<std::filesystem::path> entry_path(const std::filesystem::path& folder, std::string_view key) {
  if (!is_hex_key(key)) return fail("invalid candidate cache key");
  return folder / (std::string(key) + ".json");
}

// The limit counts Unicode scalar values, not bytes, and includes outer blanks: trimming is only
// used to find texts with nothing else in them.
bool storable_text(const std::string& text) {
  return !trim_unicode_whitespace(text).empty() && utf8_scalar_count(text) <= kTextMaxChars &&
         !has_control_character(text);
}

bool storable_texts(const std::vector<std::string>& texts, size_t max) {
  return texts.size() <= max && std::all_of(texts.begin(), texts.end(), storable_text);
}

// A cache file: the candidates of the key's file state and when they were stored.
// Exactly these four keys; version 1 is the only one there has been.
struct CacheEntry {
  std::uint64_t version = 0;
  std::string key;
  std::int64_t created_at = 0;
  Candidates candidates;
};
QUILLET_JSON_RECORD(CacheEntry);

constexpr std::uint64_t kCacheEntryVersion = 1;

QUILLET_JSON_RECORD_DEFINE_WITH(CacheEntry, record_options().strict().no_array_form(),
    field<&Self::version>("version"),
    field<&Self::key>("key"),
    field<&Self::created_at>("created_at"),
    field<&Self::candidates>("candidates"));

// What the cache key hashes: the file's state, its texts and the connector. The
// stored files are named by its hash, so its keys, their order and their forms stay.
struct CacheKeyState {
  std::string asset;
  std::string path;
  std::int64_t size = 0;
  std::string modified;  // nanoseconds since 1970, as text
  std::string media_type;
  std::optional<std::int64_t> duration;
  std::string title;
  std::string description;
  std::vector<std::string> keywords;
  std::string connector;
  std::string version;
  std::string manifest;  // SHA-256 of connector.json
  std::string settings;  // SHA-256 of settings.json
  std::int64_t still_profile = kStillProfile;
};
QUILLET_JSON_RECORD(CacheKeyState);

// [1, state]
struct CacheKeyDocument {
  std::int64_t version = 1;
  CacheKeyState state;
};
QUILLET_JSON_RECORD(CacheKeyDocument);

QUILLET_JSON_RECORD_DEFINE(CacheKeyState,
    field<&Self::asset>("asset"),
    field<&Self::path>("path"),
    field<&Self::size>("size"),
    field<&Self::modified>("modified"),
    field<&Self::media_type>("mediaType"),
    field<&Self::duration>("duration"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"),
    field<&Self::connector>("connector"),
    field<&Self::version>("version"),
    field<&Self::manifest>("manifest"),
    field<&Self::settings>("settings"),
    field<&Self::still_profile>("stillProfile"));

QUILLET_JSON_RECORD_DEFINE_WITH(CacheKeyDocument, record_options().written_as_array(),
    field<&Self::version>("version"),
    field<&Self::state>("state"));

// The candidates when the document is an entry of `key`. Read from the value tree,
// as entries always were: a key given twice counts once, with its last value.
std::optional<Candidates> parse_entry(std::string_view bytes, std::string_view key, std::int64_t& created_at) {
  auto parsed = json::parse_json_value(bytes);
  if (!parsed) return std::nullopt;
  auto entry = json::from_value<CacheEntry>(*parsed);
  // The key is also stored inside the entry, so a file copied or renamed to another key's name is
  // not taken for that key's candidates.
  if (!entry || entry->version != kCacheEntryVersion || entry->key != key) return std::nullopt;
  created_at = entry->created_at;
  return std::move(entry->candidates);
}

// Whether the cache file `path` of the profile at `root` went. Never through a
// link on the way: that leads to another profile's cache (or anywhere), and what
// is there stays.
Result<bool> remove_file(const std::filesystem::path& root, const std::filesystem::path& path) {
  struct stat st {};
  // Asked beforehand so that a missing file is a plain "nothing removed". Other failures go on to
  // the removal, which reports its own error.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
  const int error = platform::remove_file_inside(root, path);
  // Counts as nothing removed instead of an error, so pruning and clearing carry on with the next
  // file.
  if (error == ENOTDIR) return false;
  if (error != 0) return fail(path_error_text(path, error));
  return true;
}

Result<std::string> file_digest(const std::filesystem::path& path, bool absent_is_empty) {
  std::string bytes;
  bool at_open = false;
  if (int err = read_whole_file(path, bytes, &at_open); err != 0) {
    // Only a file missing when it was to be opened may count as empty. The same error later in the
    // read, or a missing file the caller requires, is still a failure.
    if (!(absent_is_empty && at_open && err == ENOENT)) return fail(path_error_text(path, err));
    bytes.clear();
  }
  return sha256_hex(bytes);
}

}  // namespace

// The candidates as the cache files hold them: keys beside the lists and beside a
// heading's two are ignored; neither is read in a list form.
QUILLET_JSON_RECORD_DEFINE_WITH(Heading, record_options().no_array_form(),
    field<&Self::heading>("heading"),
    field<&Self::terms>("terms"));

QUILLET_JSON_RECORD_DEFINE_WITH(Candidates, record_options().no_array_form(),
    field<&Self::keywords_1>("keywords_1"),
    field<&Self::keywords_2>("keywords_2"),
    field<&Self::right_column>("right_column"));

QUILLET_JSON_RECORD_DEFINE(CandidateCacheStats,
    field<&Self::files, Usize>("files"),
    field<&Self::bytes, Usize>("bytes"));

json::Value candidate_cache_stats_json(const CandidateCacheStats& stats) { return json::to_value(stats); }

// Only names the folder; the first write creates it, so other callers must cope with its absence.
Result<std::filesystem::path> candidate_cache_dir(const Services& services) {
  return services.profile().root() / "cache" / "getty-candidates";
}

// Used before writing and after reading, so an entry stored under wider limits becomes a miss once
// they are narrowed. Empty lists pass, and so does a heading without terms, but a blank heading
// does not.
bool candidates_within_limits(const Candidates& candidates) {
  if (!storable_texts(candidates.keywords_1, kKeywords1Max) || !storable_texts(candidates.keywords_2, kKeywords2Max))
    return false;
  if (candidates.right_column.size() > kHeadingsMax) return false;
  return std::all_of(candidates.right_column.begin(), candidates.right_column.end(), [](const Heading& h) {
    return storable_text(h.heading) && storable_texts(h.terms, kHeadingTermsMax);
  });
}

// Reads both connector files in full and asks for the media file's state each time, so an edit to
// any of them is noticed without comparing entries. The media file's content is not read: its size
// and last-write time stand for it.
Result<std::string> candidate_cache_key(const models::ResolvedConnector& connector, const GettySourceItem& item) {
  const std::filesystem::path file(item.asset.full_path);
  struct stat st {};
  // Follows links, unlike the checks on the cache files, so size and time are those of the file
  // behind a link.
  if (::stat(file.c_str(), &st) != 0) return fail(path_error_text(file, errno));
  // Negative seconds would wrap to a huge number in the unsigned arithmetic below.
  if (st.st_mtim.tv_sec < 0) return fail(path_to_text(file) + ": the last-write time lies before 1970");
  // One second and five nanoseconds give 1000000005, which is hashed as text.
  const std::uint64_t modified_ns =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  const std::string manifest = QTRY(file_digest(connector.package_dir / "connector.json", false));
  // A connector without settings.json gets the digest of no bytes, the same as one whose file is
  // empty.
  const std::string settings = QTRY(file_digest(connector.package_dir / "settings.json", true));

  CacheKeyDocument document;
  CacheKeyState& state = document.state;
  state.asset = item.asset.id;
  state.path = item.asset.full_path;
  state.size = static_cast<std::int64_t>(st.st_size);
  state.modified = std::to_string(modified_ns);
  state.media_type = std::string(models::asset_type_name(item.asset.asset_type));
  state.duration = item.asset.duration_ms;
  state.title = item.title;
  state.description = item.description;
  state.keywords = item.keywords;
  state.connector = connector.id;
  state.version = connector.version;
  state.manifest = manifest;
  state.settings = settings;
  // The hash is taken over the JSON text, so a renamed or moved field changes every key just as a
  // changed value does.
  return sha256_hex(json::to_json(document));
}

// A missing file is a miss, and so is a stale or unreadable entry, which is removed first. A
// malformed key, or a path that holds something other than an ordinary small file, is an error and
// nothing is removed.
Result<std::optional<Candidates>> read_candidate_cache_entry(Services& services, std::string_view key) {
  const std::filesystem::path folder = QTRY(candidate_cache_dir(services));
  const std::int64_t now = now_seconds(services);
  const std::filesystem::path path = QTRY(entry_path(folder, key));
  struct stat st {};
  // Looks at the entry itself and not through a link, so that the next test can recognise a link.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Candidates>{};
    return fail(path_error_text(path, errno));
  }
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kCacheEntryMaxBytes)
    return fail("invalid candidate cache file");

  std::optional<Candidates> fresh;
  std::string bytes;
  // Asks for one byte more than allowed: if the file has grown since its size was checked, the
  // extra byte shows it and the entry is not used.
  if (read_file_prefix(path, kCacheEntryMaxBytes + 1, bytes) == 0 && bytes.size() <= kCacheEntryMaxBytes) {
    std::int64_t created_at = 0;
    fresh = parse_entry(bytes, key, created_at);
    if (fresh) {
      const std::int64_t age = saturating_age(now, created_at);
      // A negative age means the entry is dated in the future, for instance after the clock was
      // set back, and it would otherwise outlive its time. An age of exactly the maximum is still
      // accepted.
      if (age < 0 || age > kCacheMaxAgeSeconds || !candidates_within_limits(*fresh)) fresh.reset();
    }
  }
  if (fresh) return fresh;
  QTRY(remove_file(services.profile().root(), path));
  return std::optional<Candidates>{};
}

// Values, key and serialised size are checked before the disk is touched, so a refused entry
// leaves an earlier one for the same key in place.
Status write_candidate_cache_entry(Services& services, std::string_view key, const Candidates& candidates) {
  const std::filesystem::path folder = QTRY(candidate_cache_dir(services));
  const std::int64_t now = now_seconds(services);
  if (!candidates_within_limits(candidates)) return fail("invalid candidate cache values");
  const std::filesystem::path path = QTRY(entry_path(folder, key));
  const std::string bytes = json::to_json(CacheEntry{kCacheEntryVersion, std::string(key), now, candidates});
  if (bytes.size() > kCacheEntryMaxBytes) return fail("candidate cache entry too large");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(path_error_text(folder, ec));
  // The random temporary name keeps two writers of the same key from sharing a half-written file.
  Status written = write_file_atomic(services.file_io(), path, bytes, new_uuid_v4() + ".tmp", err::automationCacheRead, kUmaskFileMode);
  // Turned into a plain error with the detail text, the form the other failures here have.
  if (!written) return fail(std::string(coded_error_detail(written.error())));
  return ok_status();
}

Result<std::vector<CandidateCacheFile>> list_candidate_cache_files(const std::filesystem::path& folder) {
  std::vector<CandidateCacheFile> files;
  struct stat folder_st {};
  // A folder that cannot be looked up, as before the first write, gives an empty list and not an
  // error.
  if (::stat(folder.c_str(), &folder_st) != 0) return files;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(path_error_text(folder, ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(path_error_text(folder, ec));
    const std::filesystem::path& path = it->path();
    const std::string name = path.filename().native();
    // 64 hex digits and the 5 characters of ".json" make 69. Other names, such as the temporary
    // files of a write in progress, are neither counted nor removed.
    if (name.size() != 69 || name.compare(64, 5, ".json") != 0 || !is_hex_key(std::string_view(name).substr(0, 64)))
      continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(path_error_text(path, errno));
    // Skipped quietly here, although reading such an entry by its key is an error.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    files.push_back(CandidateCacheFile{path, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec});
  }
  // A failed step forward turns the iterator into the end one and leaves the loop, so without this
  // test a partial list would pass for a complete one.
  if (ec) return fail(path_error_text(folder, ec));
  return files;
}

Result<CandidateCacheStats> getty_candidate_cache_stats(Services& services) {
  const auto files = QTRY(list_candidate_cache_files(QTRY(candidate_cache_dir(services))));
  CandidateCacheStats stats;
  for (const CandidateCacheFile& file : files) {
    ++stats.files;
    stats.bytes += file.size;
  }
  return stats;
}

// Works on a list the caller took earlier. A file that has gone since, or was not removed because
// of a link, is left out of the totals; the bytes are the listed sizes. A real failure ends the
// run with the remaining files in place.
Result<CandidateCacheStats> clear_candidate_cache_files(const std::filesystem::path& root,
                                                        const std::vector<CandidateCacheFile>& files) {
  CandidateCacheStats stats;
  for (const CandidateCacheFile& file : files) {
    if (!QTRY(remove_file(root, file.path))) continue;
    ++stats.files;
    stats.bytes += file.size;
  }
  return stats;
}

// Works in two passes: first the oversized and expired files go, then the oldest of the rest until
// the total fits. It judges by last-write time and opens no file, whereas a read goes by the
// creation time inside the entry.
Status prune_candidate_cache(Services& services) {
  const std::filesystem::path folder = QTRY(candidate_cache_dir(services));
  const std::int64_t now = now_seconds(services);
  const auto files = QTRY(list_candidate_cache_files(folder));
  std::vector<CandidateCacheFile> kept;
  for (const CandidateCacheFile& file : files) {
    // A time before 1970 counts as 1970. A time in the future gives a negative age, so the file is
    // kept in this pass.
    const std::int64_t age = saturating_age(now, std::max<std::int64_t>(file.modified_seconds, 0));
    if (file.size > kCacheEntryMaxBytes || age > kCacheMaxAgeSeconds) {
      QTRY(remove_file(services.profile().root(), file.path));
      continue;
    }
    kept.push_back(file);
  }
  // Oldest first, because the loop below removes from the front. Files with equal times keep their
  // listing order.
  std::stable_sort(kept.begin(), kept.end(), [](const CandidateCacheFile& a, const CandidateCacheFile& b) {
    return a.modified_seconds < b.modified_seconds;
  });
  std::uint64_t total = 0;
  for (const CandidateCacheFile& file : kept) total += file.size;
  for (const CandidateCacheFile& file : kept) {
    // With a total 30 bytes over the limit and the oldest files at 20 and 15 bytes, both go and
    // the third stays. A total exactly at the limit removes nothing.
    if (total <= kCacheMaxTotalBytes) break;
    QTRY(remove_file(services.profile().root(), file.path));
    // Subtracted even when the file had already gone. The minimum keeps the unsigned total from
    // wrapping below zero.
    total -= std::min(total, file.size);
  }
  return ok_status();
}

// Gives one result per item in the order of the items, so callers can match them by position. A
// failure is kept in its item's result and does not stop the others.
std::vector<CachedCandidates> collect_cached_candidates(Services& services, const models::ResolvedConnector& connector,
                                                       const std::vector<GettySourceItem>& items) {
  std::vector<CachedCandidates> out;
  out.reserve(items.size());
  for (const GettySourceItem& item : items) {
    Result<std::string> key = candidate_cache_key(connector, item);
    if (!key) {
      // Copied before the key result is moved into the entry, because both the key and the lookup
      // have to carry the error.
      Error error{key.error()};
      out.push_back(CachedCandidates{std::move(key), Result<std::optional<Candidates>>(std::move(error))});
      continue;
    }
    auto lookup = read_candidate_cache_entry(services, *key);
    out.push_back(CachedCandidates{std::move(key), std::move(lookup)});
  }
  return out;
}

}  // namespace quillet::ai::getty_keywords
