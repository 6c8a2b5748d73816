#include "ai/getty_keywords/candidate_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include "ai/getty_keywords/candidate_documents.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/read_file.h"
#include "lib/sha256.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "services/services.h"

namespace quillet::ai::getty_keywords {

namespace {

constexpr size_t kKeywords1Max = 300;
constexpr size_t kKeywords2Max = 600;
constexpr size_t kHeadingsMax = 200;
constexpr size_t kHeadingTermsMax = 50;
constexpr size_t kTextMaxChars = 120;
constexpr std::int64_t kStillProfile = 512;

std::int64_t now_seconds(Services& services) {
  using namespace std::chrono;
  return floor<seconds>(services.clock().now()).time_since_epoch().count();
}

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

Result<std::filesystem::path> entry_path(const std::filesystem::path& folder, std::string_view key) {
  if (!is_hex_key(key)) return fail("invalid candidate cache key");
  return folder / (std::string(key) + ".json");
}

bool storable_text(const std::string& text) {
  return !trim_unicode_whitespace(text).empty() && utf8_scalar_count(text) <= kTextMaxChars &&
         !has_control_character(text);
}

bool storable_texts(const std::vector<std::string>& texts, size_t max) {
  return texts.size() <= max && std::all_of(texts.begin(), texts.end(), storable_text);
}

// Reads an array of strings; false on any other shape.
bool read_strings(const json::Value* value, std::vector<std::string>& out) {
  const json::Array* items = value ? value->if_array() : nullptr;
  if (!items) return false;
  for (const json::Value& item : *items) {
    if (!item.is_string()) return false;
    out.push_back(item.as_string());
  }
  return true;
}

// The entry's candidates when the document is an entry of `key` (extra keys inside
// candidates and headings are ignored, on the entry itself they are not).
std::optional<Candidates> parse_entry(std::string_view bytes, std::string_view key, std::int64_t& created_at) {
  auto parsed = json::parse_json_value(bytes);
  if (!parsed) return std::nullopt;
  const json::Object* entry = parsed->if_object();
  if (!entry || entry->size() != 4) return std::nullopt;
  const json::Value* version = parsed->find("version");
  const json::Value* stored_key = parsed->find("key");
  const json::Value* created = parsed->find("created_at");
  const json::Value* candidates = parsed->find("candidates");
  if (!version || !stored_key || !created || !candidates) return std::nullopt;
  if (!version->is_u64() || version->as_u64() != 1) return std::nullopt;
  if (!stored_key->is_string() || stored_key->as_string() != key) return std::nullopt;
  if (created->is_i64()) {
    created_at = created->as_i64();
  } else if (created->is_u64() && created->as_u64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    created_at = static_cast<std::int64_t>(created->as_u64());
  } else {
    return std::nullopt;
  }
  if (!candidates->is_object()) return std::nullopt;
  Candidates out;
  if (!read_strings(candidates->find("keywords_1"), out.keywords_1) ||
      !read_strings(candidates->find("keywords_2"), out.keywords_2))
    return std::nullopt;
  const json::Value* column = candidates->find("right_column");
  const json::Array* headings = column ? column->if_array() : nullptr;
  if (!headings) return std::nullopt;
  for (const json::Value& h : *headings) {
    const json::Value* word = h.find("heading");
    if (!word || !word->is_string()) return std::nullopt;
    Heading heading{word->as_string(), {}};
    if (!read_strings(h.find("terms"), heading.terms)) return std::nullopt;
    out.right_column.push_back(std::move(heading));
  }
  return out;
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path_error_text(path, errno));
  return ok_status();
}

Result<std::string> file_digest(const std::filesystem::path& path, bool absent_is_empty) {
  std::string bytes;
  bool at_open = false;
  if (int err = read_whole_file(path, bytes, &at_open); err != 0) {
    if (!(absent_is_empty && at_open && err == ENOENT)) return fail(path_error_text(path, err));
    bytes.clear();
  }
  return sha256_hex(bytes);
}

}  // namespace

json::Value candidate_cache_stats_json(const CandidateCacheStats& stats) {
  json::Object out;
  out.insert("files", json::Value(stats.files));
  out.insert("bytes", json::Value(stats.bytes));
  return json::Value(std::move(out));
}

Result<std::filesystem::path> candidate_cache_dir(const Services& services) {
  return services.profile().root() / "cache" / "getty-candidates";
}

bool candidates_within_limits(const Candidates& candidates) {
  if (!storable_texts(candidates.keywords_1, kKeywords1Max) || !storable_texts(candidates.keywords_2, kKeywords2Max))
    return false;
  if (candidates.right_column.size() > kHeadingsMax) return false;
  return std::all_of(candidates.right_column.begin(), candidates.right_column.end(), [](const Heading& h) {
    return storable_text(h.heading) && storable_texts(h.terms, kHeadingTermsMax);
  });
}

Result<std::string> candidate_cache_key(const models::ResolvedConnector& connector, const GettySourceItem& item) {
  const std::filesystem::path file(item.asset.full_path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail(path_error_text(file, errno));
  if (st.st_mtim.tv_sec < 0) return fail(path_to_text(file) + ": the last-write time lies before 1970");
  const std::uint64_t modified_ns =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  const std::string manifest = QTRY(file_digest(connector.package_dir / "connector.json", false));
  const std::string settings = QTRY(file_digest(connector.package_dir / "settings.json", true));

  json::Array keywords;
  for (const std::string& k : item.keywords) keywords.emplace_back(k);
  json::Object state;
  state.insert("asset", json::Value(item.asset.id));
  state.insert("path", json::Value(item.asset.full_path));
  state.insert("size", json::Value(static_cast<std::int64_t>(st.st_size)));
  state.insert("modified", json::Value(std::to_string(modified_ns)));
  state.insert("mediaType", json::Value(models::asset_type_name(item.asset.asset_type)));
  state.insert("duration", item.asset.duration_ms ? json::Value(*item.asset.duration_ms) : json::Value(nullptr));
  state.insert("title", json::Value(item.title));
  state.insert("description", json::Value(item.description));
  state.insert("keywords", json::Value(std::move(keywords)));
  state.insert("connector", json::Value(connector.id));
  state.insert("version", json::Value(connector.version));
  state.insert("manifest", json::Value(manifest));
  state.insert("settings", json::Value(settings));
  state.insert("stillProfile", json::Value(kStillProfile));
  return sha256_hex(json::write_compact(json::Value(json::Array{json::Value(1), json::Value(std::move(state))})));
}

Result<std::optional<Candidates>> read_candidate_cache_entry(Services& services, std::string_view key) {
  const std::filesystem::path folder = QTRY(candidate_cache_dir(services));
  const std::int64_t now = now_seconds(services);
  const std::filesystem::path path = QTRY(entry_path(folder, key));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Candidates>{};
    return fail(path_error_text(path, errno));
  }
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kCacheEntryMaxBytes)
    return fail("invalid candidate cache file");

  std::optional<Candidates> fresh;
  std::string bytes;
  if (read_file_prefix(path, kCacheEntryMaxBytes + 1, bytes) == 0 && bytes.size() <= kCacheEntryMaxBytes) {
    std::int64_t created_at = 0;
    fresh = parse_entry(bytes, key, created_at);
    if (fresh) {
      const std::int64_t age = saturating_age(now, created_at);
      if (age < 0 || age > kCacheMaxAgeSeconds || !candidates_within_limits(*fresh)) fresh.reset();
    }
  }
  if (fresh) return fresh;
  QTRY(remove_file(path));
  return std::optional<Candidates>{};
}

Status write_candidate_cache_entry(Services& services, std::string_view key, const Candidates& candidates) {
  const std::filesystem::path folder = QTRY(candidate_cache_dir(services));
  const std::int64_t now = now_seconds(services);
  if (!candidates_within_limits(candidates)) return fail("invalid candidate cache values");
  const std::filesystem::path path = QTRY(entry_path(folder, key));
  json::Object entry;
  entry.insert("version", json::Value(1));
  entry.insert("key", json::Value(key));
  entry.insert("created_at", json::Value(now));
  entry.insert("candidates", candidates_to_json(candidates));
  const std::string bytes = json::write_compact(json::Value(std::move(entry)));
  if (bytes.size() > kCacheEntryMaxBytes) return fail("candidate cache entry too large");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(path_error_text(folder, ec));
  Status written = write_file_atomic(path, bytes, new_uuid_v4() + ".tmp", err::automationCacheRead);
  if (!written) return fail(std::string(coded_error_detail(written.error())));
  return ok_status();
}

Result<std::vector<CandidateCacheFile>> list_candidate_cache_files(const std::filesystem::path& folder) {
  std::vector<CandidateCacheFile> files;
  struct stat folder_st {};
  if (::stat(folder.c_str(), &folder_st) != 0) return files;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(path_error_text(folder, ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(path_error_text(folder, ec));
    const std::filesystem::path& path = it->path();
    const std::string name = path.filename().native();
    if (name.size() != 69 || name.compare(64, 5, ".json") != 0 || !is_hex_key(std::string_view(name).substr(0, 64)))
      continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(path_error_text(path, errno));
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    files.push_back(CandidateCacheFile{path, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec});
  }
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

Result<CandidateCacheStats> clear_candidate_cache_files(const std::vector<CandidateCacheFile>& files) {
  CandidateCacheStats stats;
  for (const CandidateCacheFile& file : files) {
    if (::unlink(file.path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return fail(path_error_text(file.path, errno));
    }
    ++stats.files;
    stats.bytes += file.size;
  }
  return stats;
}

Status prune_candidate_cache(Services& services) {
  const std::filesystem::path folder = QTRY(candidate_cache_dir(services));
  const std::int64_t now = now_seconds(services);
  const auto files = QTRY(list_candidate_cache_files(folder));
  std::vector<CandidateCacheFile> kept;
  for (const CandidateCacheFile& file : files) {
    const std::int64_t age = saturating_age(now, std::max<std::int64_t>(file.modified_seconds, 0));
    if (file.size > kCacheEntryMaxBytes || age > kCacheMaxAgeSeconds) {
      QTRY(remove_file(file.path));
      continue;
    }
    kept.push_back(file);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const CandidateCacheFile& a, const CandidateCacheFile& b) {
    return a.modified_seconds < b.modified_seconds;
  });
  std::uint64_t total = 0;
  for (const CandidateCacheFile& file : kept) total += file.size;
  for (const CandidateCacheFile& file : kept) {
    if (total <= kCacheMaxTotalBytes) break;
    QTRY(remove_file(file.path));
    total -= std::min(total, file.size);
  }
  return ok_status();
}

std::vector<CachedCandidates> collect_cached_candidates(Services& services, const models::ResolvedConnector& connector,
                                                       const std::vector<GettySourceItem>& items) {
  std::vector<CachedCandidates> out;
  out.reserve(items.size());
  for (const GettySourceItem& item : items) {
    Result<std::string> key = candidate_cache_key(connector, item);
    if (!key) {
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
