#include "catalog/catalog_browse/keyword_index.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "db/repository/metadata/lookups.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::catalog::catalog_browse {

namespace {

constexpr std::uint64_t kMaxSuggestions = 20;
constexpr auto kIndexLifetime = std::chrono::seconds(60);

std::unordered_set<std::string> normalized_set(const std::vector<std::string>& keywords) {
  std::unordered_set<std::string> out;
  for (const auto& k : keywords) {
    std::string n = normalize_keyword(k);
    if (!n.empty()) out.insert(std::move(n));
  }
  return out;
}

// The entries of the index among the normalised words; words it lacks drop out.
std::vector<bool> entry_mask(const KeywordIndex& index, const std::unordered_set<std::string>& words) {
  std::vector<bool> mask(index.entries.size(), false);
  for (const std::string& w : words) {
    if (auto it = index.by_key.find(w); it != index.by_key.end()) mask[it->second] = true;
  }
  return mask;
}

// True when a word of `keyword` (split at white space and hyphens) starts with `prefix`.
bool some_word_starts_with(std::string_view keyword, std::string_view prefix) {
  for (std::string_view part : split_unicode_whitespace(keyword)) {
    while (true) {
      const auto hyphen = part.find('-');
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
  const KeywordIndexEntry* entry = nullptr;
};

std::vector<std::string> take_displays(std::vector<Candidate>& candidates, std::uint64_t limit) {
  if (candidates.size() > limit) candidates.resize(limit);
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(c.entry->display);
  return out;
}

std::vector<std::string> find_keyword_completions(const KeywordIndex& index, std::string_view query,
                                                  const std::unordered_set<std::string>& excluded,
                                                  std::uint64_t limit) {
  const std::string q = normalize_keyword(query);
  if (utf8_scalar_count(q) < 2) return {};
  std::vector<Candidate> candidates;
  for (const KeywordIndexEntry& entry : index.entries) {
    std::uint64_t rank;
    if (entry.key.starts_with(q)) rank = 0;
    else if (some_word_starts_with(entry.key, q)) rank = 1;
    else continue;
    if (entry.key == q || excluded.contains(entry.key)) continue;
    candidates.push_back({rank, entry.asset_count, &entry});
  }
  const auto by_rank = [](const Candidate& a, const Candidate& b) {
    return std::tie(a.primary, b.asset_count, a.entry->key) < std::tie(b.primary, a.asset_count, b.entry->key);
  };
  const std::size_t keep = std::min<std::size_t>(candidates.size(), limit);
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                    by_rank);
  return take_displays(candidates, limit);
}

std::vector<std::string> suggest_keywords_from_index(const KeywordIndex& index,
                                                     const std::vector<std::string>& current,
                                                     const std::unordered_set<std::string>& excluded,
                                                     const std::optional<std::string>& exclude_asset_id,
                                                     std::uint64_t limit) {
  const std::unordered_set<std::string> wanted_words = normalized_set(current);
  if (wanted_words.empty()) return {};
  // With three or more current keywords, an asset must share at least two.
  const std::uint64_t min_overlap = wanted_words.size() > 2 ? 2 : 1;
  const std::vector<bool> wanted = entry_mask(index, wanted_words);
  const std::vector<bool> left_out = entry_mask(index, excluded);
  std::vector<std::uint64_t> scores(index.entries.size(), 0);
  std::vector<std::uint32_t> scored;
  for (const auto& asset : index.assets) {
    if (exclude_asset_id && *exclude_asset_id == asset.asset_id) continue;
    std::uint64_t overlap = 0;
    for (std::uint32_t k : asset.keywords) overlap += wanted[k] ? 1 : 0;
    if (overlap < min_overlap) continue;
    for (std::uint32_t k : asset.keywords) {
      if (wanted[k] || left_out[k]) continue;
      if (scores[k] == 0) scored.push_back(k);
      scores[k] += overlap;
    }
  }
  std::vector<Candidate> candidates;
  candidates.reserve(scored.size());
  for (std::uint32_t k : scored) candidates.push_back({scores[k], index.entries[k].asset_count, &index.entries[k]});
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(b.primary, b.asset_count, a.entry->key) < std::tie(a.primary, a.asset_count, b.entry->key);
  });
  return take_displays(candidates, limit);
}

// Hash lookups by string_view, so a spelling already met costs no copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::string normalize_keyword(std::string_view keyword) { return unicode_lower(trim_unicode_whitespace(keyword)); }

const KeywordIndexEntry* KeywordIndex::find(const std::string& key) const {
  auto it = by_key.find(key);
  return it == by_key.end() ? nullptr : &entries[it->second];
}

KeywordIndex build_keyword_index(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
  constexpr std::uint32_t kNoKeyword = UINT32_MAX;
  KeywordIndex index;
  // Spellings repeat across assets far more than keywords differ: normalising each
  // spelling once keeps the Unicode work off the per-keyword path.
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> by_spelling;
  std::vector<std::size_t> last_asset;  // per entry: the last asset (plus one) that counted it
  for (const auto& [asset_id, keywords] : lists) {
    KeywordIndexAsset asset{asset_id, {}};
    const std::size_t ordinal = index.assets.size() + 1;
    for (const std::string& keyword : keywords) {
      auto spelled = by_spelling.find(std::string_view(keyword));
      if (spelled == by_spelling.end()) {
        const std::string key = normalize_keyword(keyword);
        std::uint32_t number = kNoKeyword;
        if (!key.empty()) {
          auto [it, inserted] = index.by_key.try_emplace(key, static_cast<std::uint32_t>(index.entries.size()));
          if (inserted) {
            index.entries.push_back({key, trim_unicode_whitespace(keyword), 0});
            last_asset.push_back(0);
          }
          number = it->second;
        }
        spelled = by_spelling.emplace(keyword, number).first;
      }
      const std::uint32_t number = spelled->second;
      if (number == kNoKeyword || last_asset[number] == ordinal) continue;
      last_asset[number] = ordinal;
      ++index.entries[number].asset_count;
      asset.keywords.push_back(number);
    }
    if (!asset.keywords.empty()) index.assets.push_back(std::move(asset));
  }
  return index;
}

std::shared_ptr<const KeywordIndex> KeywordIndexCache::find(std::uint64_t revision, std::int64_t asset_count,
                                                            Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!index_ || revision_ != revision || asset_count_ != asset_count) return nullptr;
  if (now - stored_at_ >= kIndexLifetime) return nullptr;
  return index_;
}

void KeywordIndexCache::store(std::shared_ptr<const KeywordIndex> index, std::uint64_t revision,
                              std::int64_t asset_count, Clock::time_point now) {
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
  auto lists = QTRY(db::list_keyword_lists(pool));
  auto index = std::make_shared<const KeywordIndex>(build_keyword_index(lists));
  cache.store(index, count.keywords_revision, count.assets, now);
  return std::shared_ptr<const KeywordIndex>(std::move(index));
}

std::vector<std::string> suggest_keywords(const KeywordIndex& index, const KeywordSuggestionQuery& request) {
  const std::uint64_t limit = request.limit == 0 ? 1 : std::min(request.limit, kMaxSuggestions);
  std::unordered_set<std::string> excluded = normalized_set(request.exclude);
  excluded.merge(normalized_set(request.current));
  if (!trim_unicode_whitespace(request.query).empty())
    return find_keyword_completions(index, request.query, excluded, limit);
  return suggest_keywords_from_index(index, request.current, excluded, request.exclude_asset_id, limit);
}

std::uint64_t count_keyword_matches(const KeywordIndex& index, const std::vector<std::string>& words) {
  const std::unordered_set<std::string> wanted_words = normalized_set(words);
  if (wanted_words.empty()) return 0;
  const std::vector<bool> wanted = entry_mask(index, wanted_words);
  std::uint64_t count = 0;
  for (const auto& asset : index.assets) {
    if (std::any_of(asset.keywords.begin(), asset.keywords.end(), [&](std::uint32_t k) { return wanted[k]; }))
      ++count;
  }
  return count;
}

}  // namespace quillet::catalog::catalog_browse
