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
#include <span>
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
  // Where a word of an entry's key starts other than at its beginning (after white
  // space or a hyphen), and the length of that word up to the next hyphen or white
  // space.
  struct WordStart {
    std::uint32_t entry = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };

  std::vector<KeywordIndexAsset> assets;  // only assets with at least one keyword
  std::vector<KeywordIndexEntry> entries;
  std::unordered_map<std::string, std::uint32_t> by_key;
  // For completions, so that a keystroke looks at the matches only: the entries in
  // byte order of their keys, and the word starts in byte order of the key's text
  // from there on. The keys, or the word starts, that begin with a prefix are one
  // run of each.
  std::vector<std::uint32_t> sorted_keys;
  std::vector<WordStart> sorted_word_starts;

  const KeywordIndexEntry* find(const std::string& key) const;
};

// Builds an index from one asset's keyword list at a time, in the order the
// catalog lists them. A spelling met before costs one hash lookup and no copy.
class KeywordIndexBuilder {
 public:
  void add(std::string_view asset_id, std::span<const std::string_view> keywords);
  KeywordIndex finish() &&;

 private:
  struct Spelling {
    std::size_t hash = 0;
    std::size_t offset = 0;  // in spellings_
    std::uint32_t size = kFree;
    std::uint32_t number = 0;  // entry, or kNoKeyword for a blank spelling
    static constexpr std::uint32_t kFree = UINT32_MAX;
  };
  static constexpr std::uint32_t kNoKeyword = UINT32_MAX;

  std::uint32_t number_of(std::string_view spelling);
  std::uint32_t add_spelling(std::string_view spelling);
  void grow();

  KeywordIndex index_;
  std::vector<Spelling> table_ = std::vector<Spelling>(1024);  // open addressing, a power of two
  std::size_t spelling_count_ = 0;
  std::string spellings_;                // the distinct spellings, one after another
  // Per entry, apart from the entries so that counting touches little memory.
  struct Tally {
    std::size_t last_asset = 0;  // the last asset (plus one) that counted it
    std::uint64_t assets = 0;
  };
  std::vector<Tally> tallies_;
};

// Rows as the catalog lists them: (asset id, keyword list).
KeywordIndex build_keyword_index(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists);

// The one index slot of a service context. Only the read and the replacement of
// the slot are locked; builds run outside, and of two concurrent builds the last
// stored wins.
//
// Counting the assets costs a walk over a whole table, too much for every
// keystroke. So the cache keeps one catalog connection of its own that never
// writes, and stores with the index the catalog's data version as that connection
// saw it just before the count: while the version is the same, nobody has
// committed since, and the count cannot have changed.
class KeywordIndexCache {
 public:
  using Clock = std::chrono::steady_clock;

  // The stored index when it was built at this revision and asset count less
  // than a minute before `now`.
  std::shared_ptr<const KeywordIndex> find(std::uint64_t revision, std::int64_t asset_count,
                                           Clock::time_point now) const;
  // The same when the count was taken at this data version.
  std::shared_ptr<const KeywordIndex> find_unchanged(std::uint64_t revision, std::int64_t data_version,
                                                     Clock::time_point now) const;
  void store(std::shared_ptr<const KeywordIndex> index, std::uint64_t revision, std::int64_t asset_count,
             Clock::time_point now, std::optional<std::int64_t> data_version = std::nullopt);
  // A count at `data_version` has matched the stored `index` again: later calls
  // at that version need no count. Ignored when another index was stored since.
  void confirm(const std::shared_ptr<const KeywordIndex>& index, std::optional<std::int64_t> data_version);

  // The catalog's data version through the cache's own connection (borrowed from
  // the pool on first use and kept); none when it cannot be read.
  std::optional<std::int64_t> data_version(db::CatalogPool& pool);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const KeywordIndex> index_;
  std::uint64_t revision_ = 0;
  std::int64_t asset_count_ = 0;
  std::optional<std::int64_t> data_version_;
  Clock::time_point stored_at_{};

  std::mutex watch_mu_;
  db::PooledConnection watch_;
};

// The cached index, or a fresh one built and stored. The data version, the
// revision and the asset count are read before the build, so a commit during the
// build makes the next call build again. Failures are the catalog's texts.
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
