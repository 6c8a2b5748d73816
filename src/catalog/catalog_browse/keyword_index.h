#pragma once
// The keyword index behind keyword suggestions: every asset's committed keywords,
// normalised, with each keyword's first spelling and the number of assets that
// carry it. Built from the catalog and shared read-only between callers; the
// cache keeps one index until the committed keywords or the asset count change,
// or it is a minute old.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/repository/metadata/committed.h"
#include "db/connection/catalog_connection.h"
#include "lib/result.h"

namespace quillet::catalog::catalog_browse {

// Trimmed of Unicode white space, then lower-cased; empty means "no keyword".
std::string normalize_keyword(std::string_view keyword);

struct KeywordIndexEntry {
  std::string key;      // normalised
  std::string display;  // the first spelling met, trimmed, case kept
  std::uint64_t asset_count = 0;
};

struct KeywordIndexAsset {
  std::string asset_id;
  std::vector<std::uint32_t> keywords;  // distinct entries, first appearance first
};

// Keywords are numbered entries, so the per-asset lists and the scoring work on
// small integers rather than on strings.
struct KeywordIndex {
  std::vector<KeywordIndexAsset> assets;  // only assets with at least one keyword
  std::vector<KeywordIndexEntry> entries;
  std::unordered_map<std::string, std::uint32_t> by_key;

  const KeywordIndexEntry* find(const std::string& key) const;
};

// Rows as the catalog lists them: (asset id, keyword list).
KeywordIndex build_keyword_index(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists);

// The one index slot of a service context. Only the read and the replacement of
// the slot are locked; builds run outside, and of two concurrent builds the last
// stored wins.
class KeywordIndexCache {
 public:
  using Clock = std::chrono::steady_clock;

  // The stored index when it was built at this revision and asset count less
  // than a minute before `now`.
  std::shared_ptr<const KeywordIndex> find(std::uint64_t revision, std::int64_t asset_count,
                                           Clock::time_point now) const;
  void store(std::shared_ptr<const KeywordIndex> index, std::uint64_t revision, std::int64_t asset_count,
             Clock::time_point now);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const KeywordIndex> index_;
  std::uint64_t revision_ = 0;
  std::int64_t asset_count_ = 0;
  Clock::time_point stored_at_{};
};

// The cached index, or a fresh one built and stored. The revision and the asset
// count are read before the build, so a commit during the build makes the next
// call build again. Failures are the catalog's texts.
Result<std::shared_ptr<const KeywordIndex>> load_keyword_index(db::CatalogPool& pool,
                                                               const db::CommittedKeywordsRevision& revision,
                                                               KeywordIndexCache& cache,
                                                               KeywordIndexCache::Clock::time_point now);

struct KeywordSuggestionQuery {
  std::string query;                            // the word being typed
  std::vector<std::string> current;             // keywords already on the asset
  std::vector<std::string> exclude;             // keywords never to offer
  std::optional<std::string> exclude_asset_id;  // left out of co-occurrence scores
  std::uint64_t limit = 0;                      // 0 means 1; at most 20
};

// Completions of the query when it is not blank, else keywords that co-occur
// with `current`; display spellings, best first.
std::vector<std::string> suggest_keywords(const KeywordIndex& index, const KeywordSuggestionQuery& request);

// The indexed assets that carry at least one of the words, each counted once.
std::uint64_t count_keyword_matches(const KeywordIndex& index, const std::vector<std::string>& words);

}  // namespace quillet::catalog::catalog_browse
