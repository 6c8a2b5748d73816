/*
 * Builds an in-memory index from the keyword lists of assets and answers completions, suggestions
 * and match counts from it. Keywords are compared in one normalized form, which the build stores
 * as the key and the queries apply to their input before any lookup. Loading reads the asset count
 * and revision first, asks the cache with them, and rebuilds from the database on a miss. Typed
 * text leads to completions by the start of a word; without it, suggestions come from assets that
 * share keywords with the current list.
 */
#include "catalog_browse/keyword_index.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "db/repository/metadata/lookups.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::catalog_browse {

namespace {

constexpr std::uint64_t kMaxSuggestions = 20;
constexpr auto kIndexLifetime = std::chrono::seconds(60);

// Blank entries vanish and spellings merge: "Cat", " cat " and "" leave the single entry "cat".
// The size is therefore the number of distinct keywords, which the overlap threshold relies on.
std::unordered_set<std::string> normalized_set(const std::vector<std::string>& keywords) {
  std::unordered_set<std::string> out;
  for (const auto& k : keywords) {
    std::string n = normalize_keyword(k);
    if (!n.empty()) out.insert(std::move(n));
  }
  return out;
}

// A key the index does not hold stands for itself.
std::string display_of(const KeywordIndex& index, const std::string& key) {
  auto it = index.keywords.find(key);
  return it == index.keywords.end() ? key : it->second.display;
}

std::uint64_t asset_count_of(const KeywordIndex& index, const std::string& key) {
  auto it = index.keywords.find(key);
  return it == index.keywords.end() ? 0 : it->second.asset_count;
}

// True when a word of `keyword` (split at white space and hyphens) starts with `prefix`.
bool some_word_starts_with(std::string_view keyword, std::string_view prefix) {
  for (std::string_view part : split_unicode_whitespace(keyword)) {
    while (true) {
      const auto hyphen = part.find('-');
      // At the last part `hyphen` is npos and substr takes all that is left. "black-and-white" is
      // tried as "black", "and" and "white". A prefix that itself holds a hyphen or a space can't
      // match here, only at the start of the whole key, which the caller tests.
      if (part.substr(0, hyphen).starts_with(prefix)) return true;
      if (hyphen == std::string_view::npos) break;
      part.remove_prefix(hyphen + 1);
    }
  }
  return false;
}

struct Candidate {
  std::uint64_t primary = 0;  // rank (lower first) or score (higher first)
  std::uint64_t asset_count = 0;
  // Points at a key inside the index or inside the local score map; that map must stay alive and
  // unchanged until take_displays has copied the texts.
  const std::string* key = nullptr;
};

// Only cuts the list, so the best candidates must already stand first.
std::vector<std::string> take_displays(const KeywordIndex& index, std::vector<Candidate>& candidates,
                                       std::uint64_t limit) {
  if (candidates.size() > limit) candidates.resize(limit);
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(display_of(index, *c.key));
  return out;
}

std::vector<std::string> find_keyword_completions(const KeywordIndex& index, std::string_view query,
                                                  const std::unordered_set<std::string>& excluded,
                                                  std::uint64_t limit) {
  const std::string q = normalize_keyword(query);
  // Counts characters after trimming, not bytes: a lone "é" may take two bytes but is still too
  // short.
  if (utf8_scalar_count(q) < 2) return {};
  std::vector<Candidate> candidates;
  for (const auto& [key, entry] : index.keywords) {
    if (key == q || excluded.contains(key)) continue;
    // For the query "sea", the key "sea view" gets rank 0, "north sea" rank 1, and "nausea" is
    // dropped.
    std::uint64_t rank;
    if (key.starts_with(q)) rank = 0;
    else if (some_word_starts_with(key, q)) rank = 1;
    else continue;
    candidates.push_back({rank, entry.asset_count, &key});
  }
  // The asset counts are crossed between the two sides, so rank ascends, count descends and the
  // key ascends. Keys are unique, which makes the order independent of the map's iteration.
  const auto by_rank = [](const Candidate& a, const Candidate& b) {
    return std::tie(a.primary, b.asset_count, *a.key) < std::tie(b.primary, a.asset_count, *b.key);
  };
  // Only the first `keep` candidates are put in order; the rest stay unordered, and take_displays
  // cuts them off at the same limit.
  const std::size_t keep = std::min<std::size_t>(candidates.size(), limit);
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                    by_rank);
  return take_displays(index, candidates, limit);
}

std::vector<std::string> suggest_keywords_from_index(const KeywordIndex& index,
                                                     const std::vector<std::string>& current,
                                                     const std::unordered_set<std::string>& excluded,
                                                     const std::optional<std::string>& exclude_asset_id,
                                                     std::uint64_t limit) {
  const std::unordered_set<std::string> wanted = normalized_set(current);
  if (wanted.empty()) return {};
  // With three or more current keywords, an asset must share at least two.
  const std::uint64_t min_overlap = wanted.size() > 2 ? 2 : 1;
  std::unordered_map<std::string, std::uint64_t> scores;
  for (const auto& asset : index.assets) {
    if (exclude_asset_id && *exclude_asset_id == asset.asset_id) continue;
    std::uint64_t overlap = 0;
    // The build keeps each key once per asset, so this counts distinct shared keywords.
    for (const auto& k : asset.keywords) overlap += wanted.contains(k) ? 1 : 0;
    if (overlap < min_overlap) continue;
    for (const auto& k : asset.keywords) {
      // An asset that shares more weighs more. With "sea" and "beach" current, an asset holding
      // both and "sand" adds 2 to "sand", and one holding "sea" and "sand" adds 1, for a score of
      // 3.
      if (!wanted.contains(k) && !excluded.contains(k)) scores[k] += overlap;
    }
  }
  std::vector<Candidate> candidates;
  candidates.reserve(scores.size());
  for (const auto& [key, score] : scores) candidates.push_back({score, asset_count_of(index, key), &key});
  // Score and asset count both descend here, unlike the rank above; the key still ascends and
  // settles ties.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(b.primary, b.asset_count, *a.key) < std::tie(a.primary, a.asset_count, *b.key);
  });
  return take_displays(index, candidates, limit);
}

}  // namespace

// Only outer white space goes: "new  york" with two inner spaces remains a different keyword from
// "new york".
std::string normalize_keyword(std::string_view keyword) { return unicode_lower(trim_unicode_whitespace(keyword)); }

KeywordIndex build_keyword_index(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
  KeywordIndex index;
  for (const auto& [asset_id, keywords] : lists) {
    KeywordIndexAsset asset{asset_id, {}};
    std::unordered_set<std::string> seen;
    for (const auto& keyword : keywords) {
      std::string key = normalize_keyword(keyword);
      // One asset raises a key's count once at most: "Cat" and "cat" in the same list add 1, not
      // 2.
      if (key.empty() || !seen.insert(key).second) continue;
      // An existing entry is left as it is, so the display text is the first spelling met and
      // depends on the order of the lists.
      auto [it, inserted] = index.keywords.try_emplace(key);
      if (inserted) it->second.display = trim_unicode_whitespace(keyword);
      ++it->second.asset_count;
      // `seen` and the map hold copies of the key, so it may be moved from only now.
      asset.keywords.push_back(std::move(key));
    }
    // Assets without a usable keyword are left out, as they could neither match nor suggest
    // anything.
    if (!asset.keywords.empty()) index.assets.push_back(std::move(asset));
  }
  return index;
}

// The shared pointer keeps an index alive for its reader even if store replaces it meanwhile.
std::shared_ptr<const KeywordIndex> KeywordIndexCache::find(std::uint64_t revision, std::int64_t asset_count,
                                                            Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!index_ || revision_ != revision || asset_count_ != asset_count) return nullptr;
  // An index exactly 60 seconds old is already refused, even when revision and count still match.
  if (now - stored_at_ >= kIndexLifetime) return nullptr;
  return index_;
}

void KeywordIndexCache::store(std::shared_ptr<const KeywordIndex> index, std::uint64_t revision,
                              std::int64_t asset_count, Clock::time_point now) {
  // All four fields change under the lock that find takes, so a reader can't pair a new index with
  // an old stamp.
  std::lock_guard lock(mu_);
  index_ = std::move(index);
  revision_ = revision;
  asset_count_ = asset_count;
  stored_at_ = now;
}

Result<std::shared_ptr<const KeywordIndex>> load_keyword_index(db::CatalogPool& pool,
                                                               const db::CommittedKeywordsRevision& revision,
                                                               KeywordIndexCache& cache,
                                                               KeywordIndexCache::Clock::time_point now) {
  const db::AssetCount count = QTRY(db::count_assets(pool, revision));
  if (auto cached = cache.find(count.keywords_revision, count.assets, now)) return cached;
  // The lists are read after the revision. Should the revision rise in between, the index is
  // stored under the older stamp and the next load misses and rebuilds. The cache isn't locked
  // meanwhile, so two callers can both build, and the last store stays.
  auto lists = QTRY(db::list_keyword_lists(pool));
  auto index = std::make_shared<const KeywordIndex>(build_keyword_index(lists));
  cache.store(index, count.keywords_revision, count.assets, now);
  return std::shared_ptr<const KeywordIndex>(std::move(index));
}

std::vector<std::string> suggest_keywords(const KeywordIndex& index, const KeywordSuggestionQuery& request) {
  // A limit of 0 becomes 1 and a limit of 50 becomes 20.
  const std::uint64_t limit = request.limit == 0 ? 1 : std::min(request.limit, kMaxSuggestions);
  std::unordered_set<std::string> excluded = normalized_set(request.exclude);
  // Keywords already in the current list are excluded too, so neither path offers them back.
  excluded.merge(normalized_set(request.current));
  if (!trim_unicode_whitespace(request.query).empty())
    return find_keyword_completions(index, request.query, excluded, limit);
  // exclude_asset_id matters on this path only; completions draw on the keywords of all indexed
  // assets.
  return suggest_keywords_from_index(index, request.current, excluded, request.exclude_asset_id, limit);
}

// An asset counts once however many of the words it holds, and words that are all blank match
// nothing.
std::uint64_t count_keyword_matches(const KeywordIndex& index, const std::vector<std::string>& words) {
  const std::unordered_set<std::string> wanted = normalized_set(words);
  if (wanted.empty()) return 0;
  std::uint64_t count = 0;
  for (const auto& asset : index.assets) {
    if (std::any_of(asset.keywords.begin(), asset.keywords.end(),
                    [&](const std::string& k) { return wanted.contains(k); }))
      ++count;
  }
  return count;
}

}  // namespace quillet::catalog_browse
