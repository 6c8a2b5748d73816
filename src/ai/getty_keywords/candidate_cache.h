#pragma once
// The profile's cache of keyword candidates: one file per file state, named by a
// key that hashes everything the candidates depend on (the file, its texts, the
// connector and its settings), kept seven days and 128 MiB at most. Errors are
// plain texts; a Getty run treats each of them as a warning.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/getty_keywords/source_item.h"
#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/automation/resolved_connector.h"

namespace quillet {
class Services;
}

namespace quillet::ai::getty_keywords {

inline constexpr std::uint64_t kCacheEntryMaxBytes = 4u * 1024 * 1024;
inline constexpr std::uint64_t kCacheMaxTotalBytes = 128u * 1024 * 1024;
inline constexpr std::int64_t kCacheMaxAgeSeconds = 604799;

struct CandidateCacheStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

  bool operator==(const CandidateCacheStats&) const = default;
};
QUILLET_JSON_RECORD(CandidateCacheStats);
// {"files":..,"bytes":..}
json::Value candidate_cache_stats_json(const CandidateCacheStats& stats);

struct CandidateCacheFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;  // last write, whole seconds since 1970 (may be negative)
};

// cache/getty-candidates of the profile; not created.
Result<std::filesystem::path> candidate_cache_dir(const Services& services);

// Whether the candidates may be stored: list sizes 300 / 600 / 200 headings of 50
// terms, every text non-blank, at most 120 characters, without control characters.
bool candidates_within_limits(const Candidates& candidates);

// Lower-case hex SHA-256 of the file's state, its texts and the connector's id,
// version, connector.json and settings.json (no bytes when it does not exist).
Result<std::string> candidate_cache_key(const models::ResolvedConnector& connector, const GettySourceItem& item);

// A hit gives the candidates, a miss nothing. A stale entry (unreadable, invalid,
// foreign, expired or over the limits) is deleted and missed.
Result<std::optional<Candidates>> read_candidate_cache_entry(Services& services, std::string_view key);
Status write_candidate_cache_entry(Services& services, std::string_view key, const Candidates& candidates);

// Deletes files over 4 MiB or older than seven days, then the oldest until the rest
// take at most 128 MiB.
Status prune_candidate_cache(Services& services);

// The `<key>.json` files of the folder (neither folders nor links); empty when the
// folder cannot be examined.
Result<std::vector<CandidateCacheFile>> list_candidate_cache_files(const std::filesystem::path& folder);
Result<CandidateCacheStats> getty_candidate_cache_stats(Services& services);
// Deletes the files (of the profile at `root`) in order; a file already gone, or
// reached through a link on the way (it stays), is not counted.
Result<CandidateCacheStats> clear_candidate_cache_files(const std::filesystem::path& root,
                                                        const std::vector<CandidateCacheFile>& files);

struct CachedCandidates {
  Result<std::string> key;
  Result<std::optional<Candidates>> lookup;
};
// Each item's key and lookup, in item order; a key error is also the lookup's.
std::vector<CachedCandidates> collect_cached_candidates(Services& services, const models::ResolvedConnector& connector,
                                                       const std::vector<GettySourceItem>& items);

}  // namespace quillet::ai::getty_keywords
