/*
 * Turns keyword spellings into numbered entries and answers completions, co-occurrence suggestions
 * and match counts from those numbers. The builder takes one asset at a time and maps each
 * spelling to its entry through a hash table; finishing it fills in the asset counts and sorts the
 * two lists that prefix search depends on. Queries normalise their words with the same function as
 * the builder, or lookups would miss. Loading tries the cache by data version, then by revision
 * and asset count, and builds only when both miss. A finished index is shared as const, so queries
 * on it take no lock.
 */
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
// The limit is exclusive: at exactly 60 seconds a lookup misses. The age runs from the store;
// confirming an index does not renew it.
constexpr auto kIndexLifetime = std::chrono::seconds(60);

// Spellings that normalise alike collapse into one, so "Sea" and " sea " count as a single word
// wherever the size of the set matters.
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
  // One flag per entry, so an entry number from the same index can be used directly as a subscript
  // while scoring, with no string lookups.
  std::vector<bool> mask(index.entries.size(), false);
  for (const std::string& w : words) {
    if (auto it = index.by_key.find(w); it != index.by_key.end()) mask[it->second] = true;
  }
  return mask;
}

// The entry pointer refers into the index that was searched, so a candidate must not outlive it;
// the display text is copied out before the result is returned.
struct Candidate {
  std::uint64_t primary = 0;  // rank (lower first) or score (higher first)
  std::uint64_t asset_count = 0;
  const KeywordIndexEntry* entry = nullptr;
};

// Cuts by position only, so the best candidates must already be in order at the front.
std::vector<std::string> take_displays(std::vector<Candidate>& candidates, std::uint64_t limit) {
  if (candidates.size() > limit) candidates.resize(limit);
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(c.entry->display);
  return out;
}

// Keys that start with `prefix` (rank 0), then keys where a later word (split at
// white space and hyphens) does (rank 1); most used first, then by key.
std::vector<std::string> find_keyword_completions(const KeywordIndex& index, std::string_view query,
                                                  const std::unordered_set<std::string>& excluded,
                                                  std::uint64_t limit) {
  const std::string q = normalize_keyword(query);
  // Counts characters, not bytes: a single accented letter that takes two bytes in UTF-8 is still
  // too short to complete.
  if (utf8_scalar_count(q) < 2) return {};
  std::vector<Candidate> candidates;
  const auto offer = [&](std::uint64_t rank, const KeywordIndexEntry& entry) {
    // The word already typed in full is no completion of itself.
    if (entry.key == q || excluded.contains(entry.key)) return;
    candidates.push_back({rank, entry.asset_count, &entry});
  };
  const auto& keys = index.sorted_keys;
  // Finds the first key not below the query. Keys that begin with the query follow it without a
  // gap in byte order, so the loop below can stop at the first one that does not.
  auto key = std::lower_bound(keys.begin(), keys.end(), std::string_view(q), [&](std::uint32_t k, std::string_view v) {
    return std::string_view(index.entries[k].key) < v;
  });
  for (; key != keys.end() && index.entries[*key].key.starts_with(q); ++key) offer(0, index.entries[*key]);

  const auto rest = [&](const KeywordIndex::WordStart& w) {
    return std::string_view(index.entries[w.entry].key).substr(w.offset);
  };
  const auto& starts = index.sorted_word_starts;
  auto start = std::lower_bound(starts.begin(), starts.end(), std::string_view(q),
                                [&](const KeywordIndex::WordStart& w, std::string_view v) { return rest(w) < v; });
  std::vector<std::uint32_t> later_word;  // a key can have several words that match
  // The text compared runs on to the end of the key, past the word itself. For the key "deep blue
  // sea" and the query "blue sea", the text from "blue" matches, but the word is 4 bytes long
  // against 8 in the query, so the key is not taken.
  for (; start != starts.end() && rest(*start).starts_with(q); ++start) {
    // The word must hold the whole prefix, and a key that starts with it is rank 0.
    if (start->length >= q.size() && !index.entries[start->entry].key.starts_with(q))
      later_word.push_back(start->entry);
  }
  // Without this an entry would be offered twice: "big red rex" matches "re" at both "red" and
  // "rex".
  std::sort(later_word.begin(), later_word.end());
  later_word.erase(std::unique(later_word.begin(), later_word.end()), later_word.end());
  for (std::uint32_t k : later_word) offer(1, index.entries[k]);

  const auto by_rank = [](const Candidate& a, const Candidate& b) {
    // The asset counts are swapped between the two sides, which sorts them from high to low while
    // rank and key go from low to high. Keys are unique, so the order has no ties.
    return std::tie(a.primary, b.asset_count, a.entry->key) < std::tie(b.primary, a.asset_count, b.entry->key);
  };
  // Only the places that will be returned are put in order; the rest stay unsorted and are cut off
  // afterwards.
  const std::size_t keep = std::min<std::size_t>(candidates.size(), limit);
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                    by_rank);
  return take_displays(candidates, limit);
}

// Scores each keyword by the assets it shares with the current ones, adding the size of the
// overlap. With current words sea, sky and sand, an asset carrying sea, sky and boat adds 2 to
// boat, one carrying all three and boat adds 3, so boat scores 5; an asset with sea alone adds
// nothing.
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
      // A score of zero marks an entry not met yet. That works because the overlap added below is
      // at least 1, so each entry is listed once.
      if (scores[k] == 0) scored.push_back(k);
      scores[k] += overlap;
    }
  }
  std::vector<Candidate> candidates;
  candidates.reserve(scored.size());
  for (std::uint32_t k : scored) candidates.push_back({scores[k], index.entries[k].asset_count, &index.entries[k]});
  // Compared with the sides swapped for score and asset count: highest score first, then most
  // used, then by key.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(b.primary, b.asset_count, a.entry->key) < std::tie(a.primary, a.asset_count, b.entry->key);
  });
  return take_displays(candidates, limit);
}

// The word starts of a key after its first byte: each run between white space,
// and each part of a run after a hyphen.
void add_word_starts(std::uint32_t entry, std::string_view key, std::vector<KeywordIndex::WordStart>& out) {
  // "black-and white" gives "and" at offset 6, length 3, and "white" at offset 10, length 5.
  // "black" at offset 0 is left out because the sorted keys already cover it.
  for (std::string_view run : split_unicode_whitespace(key)) {
    // The runs are views into the key, so the distance between the pointers is the byte offset.
    std::size_t from = static_cast<std::size_t>(run.data() - key.data());
    for (;;) {
      const std::size_t hyphen = run.find('-');
      // Without a hyphen the search yields the largest possible value, and the minimum then takes
      // the whole run. Doubled or trailing hyphens give a length of zero and are skipped below.
      const std::size_t length = std::min(hyphen, run.size());
      if (from > 0 && length > 0)
        out.push_back({entry, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(length)});
      if (hyphen == std::string_view::npos) break;
      run.remove_prefix(hyphen + 1);
      from += hyphen + 1;
    }
  }
}

}  // namespace

std::string normalize_keyword(std::string_view keyword) { return unicode_lower(trim_unicode_whitespace(keyword)); }

const KeywordIndexEntry* KeywordIndex::find(const std::string& key) const {
  auto it = by_key.find(key);
  return it == by_key.end() ? nullptr : &entries[it->second];
}

// A new key gets the next entry number, so entries and tallies must grow together: both are
// indexed by that number. An existing key keeps the display of its first spelling.
std::uint32_t KeywordIndexBuilder::add_spelling(std::string_view spelling) {
  const std::string key = normalize_keyword(spelling);
  if (key.empty()) return kNoKeyword;
  auto [it, inserted] = index_.by_key.try_emplace(key, static_cast<std::uint32_t>(index_.entries.size()));
  if (inserted) {
    index_.entries.push_back({key, trim_unicode_whitespace(spelling), 0});
    tallies_.emplace_back();
  }
  return it->second;
}

// Doubles the table and places each spelling again from its stored hash. The spellings in it are
// distinct, so no text is compared, and their offsets stay valid because the text buffer is not
// touched.
void KeywordIndexBuilder::grow() {
  std::vector<Spelling> old(table_.size() * 2);
  old.swap(table_);
  // Masking stands in for the remainder only while the table size is a power of two; doubling
  // keeps it one.
  const std::size_t mask = table_.size() - 1;
  for (const Spelling& s : old) {
    if (s.size == Spelling::kFree) continue;
    std::size_t at = s.hash & mask;
    while (table_[at].size != Spelling::kFree) at = (at + 1) & mask;
    table_[at] = s;
  }
}

// Spellings repeat across assets far more than keywords differ: normalising each
// spelling once keeps the Unicode work off the per-keyword path.
std::uint32_t KeywordIndexBuilder::number_of(std::string_view spelling) {
  const std::size_t hash = std::hash<std::string_view>{}(spelling);
  const std::size_t mask = table_.size() - 1;
  std::size_t at = hash & mask;
  // Walks on from the home slot until it meets the spelling or a free slot. The walk ends because
  // the table is kept at most three quarters full, so there is always a free slot.
  for (;; at = (at + 1) & mask) {
    const Spelling& s = table_[at];
    if (s.size == Spelling::kFree) break;
    if (s.hash == hash && s.size == spelling.size() &&
        std::string_view(spellings_).substr(s.offset, s.size) == spelling)
      return s.number;
  }
  const std::uint32_t number = add_spelling(spelling);
  // The offset is the buffer's length before the append, so this line must come first. Blank
  // spellings are stored as well, with the no-keyword number, so a repeat is not normalised again.
  table_[at] = {hash, spellings_.size(), static_cast<std::uint32_t>(spelling.size()), number};
  spellings_.append(spelling);
  // With 1024 slots the table grows on the 769th spelling: 769 * 4 = 3076 exceeds 1024 * 3 = 3072.
  if (++spelling_count_ * 4 > table_.size() * 3) grow();
  return number;
}

void KeywordIndexBuilder::add(std::string_view asset_id, std::span<const std::string_view> keywords) {
  KeywordIndexAsset asset{std::string(asset_id), {}};
  asset.keywords.reserve(keywords.size());
  // Starts at 1, because 0 in a tally means that no asset has counted the keyword. An asset that
  // ends up without keywords has marked no tally, so the next asset can take the same number.
  const std::size_t ordinal = index_.assets.size() + 1;
  for (std::string_view keyword : keywords) {
    const std::uint32_t number = number_of(keyword);
    if (number == kNoKeyword) continue;
    Tally& tally = tallies_[number];
    // An asset listing "Sea" and "sea" counts once for the entry and holds it once.
    if (tally.last_asset == ordinal) continue;
    tally.last_asset = ordinal;
    ++tally.assets;
    asset.keywords.push_back(number);
  }
  if (!asset.keywords.empty()) index_.assets.push_back(std::move(asset));
}

// Moves the index out, so the builder is spent after this call. Counts are copied from the tallies
// here because they are final only once the last asset has been added.
KeywordIndex KeywordIndexBuilder::finish() && {
  KeywordIndex index = std::move(index_);
  const auto& entries = index.entries;
  index.sorted_keys.resize(entries.size());
  for (std::uint32_t k = 0; k < entries.size(); ++k) {
    index.entries[k].asset_count = tallies_[k].assets;
    index.sorted_keys[k] = k;
    add_word_starts(k, entries[k].key, index.sorted_word_starts);
  }
  std::sort(index.sorted_keys.begin(), index.sorted_keys.end(),
            [&](std::uint32_t a, std::uint32_t b) { return entries[a].key < entries[b].key; });
  const auto rest = [&](const KeywordIndex::WordStart& w) {
    return std::string_view(entries[w.entry].key).substr(w.offset);
  };
  // The prefix search runs a binary search with this same comparison, text from the word start to
  // the end of the key. Changing the order in one place alone would make it miss matches.
  std::sort(index.sorted_word_starts.begin(), index.sorted_word_starts.end(),
            [&](const KeywordIndex::WordStart& a, const KeywordIndex::WordStart& b) { return rest(a) < rest(b); });
  return index;
}

KeywordIndex build_keyword_index(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
  KeywordIndexBuilder builder;
  std::vector<std::string_view> keywords;
  for (const auto& [asset_id, list] : lists) {
    // The views point into the caller's lists, and the builder copies what it keeps, so one buffer
    // serves all the assets.
    keywords.assign(list.begin(), list.end());
    builder.add(asset_id, keywords);
  }
  return std::move(builder).finish();
}

std::shared_ptr<const KeywordIndex> KeywordIndexCache::find(std::uint64_t revision, std::int64_t asset_count,
                                                            Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!index_ || revision_ != revision || asset_count_ != asset_count) return nullptr;
  if (now - stored_at_ >= kIndexLifetime) return nullptr;
  // The caller gets shared ownership, so its index stays alive when another thread replaces the
  // slot.
  return index_;
}

std::shared_ptr<const KeywordIndex> KeywordIndexCache::find_unchanged(std::uint64_t revision,
                                                                      std::int64_t data_version,
                                                                      Clock::time_point now) const {
  std::lock_guard lock(mu_);
  // An index stored without a data version compares unequal to any version, so it can be found
  // only by revision and count.
  if (!index_ || revision_ != revision || data_version_ != data_version) return nullptr;
  if (now - stored_at_ >= kIndexLifetime) return nullptr;
  return index_;
}

void KeywordIndexCache::store(std::shared_ptr<const KeywordIndex> index, std::uint64_t revision,
                              std::int64_t asset_count, Clock::time_point now,
                              std::optional<std::int64_t> data_version) {
  std::lock_guard lock(mu_);
  index_ = std::move(index);
  revision_ = revision;
  asset_count_ = asset_count;
  data_version_ = data_version;
  stored_at_ = now;
}

void KeywordIndexCache::confirm(const std::shared_ptr<const KeywordIndex>& index,
                                std::optional<std::int64_t> data_version) {
  std::lock_guard lock(mu_);
  // Compares pointers, not contents. An empty version overwrites the stored one, and the next call
  // then has to count again.
  if (index_ == index) data_version_ = data_version;
}

std::optional<std::int64_t> KeywordIndexCache::data_version(db::CatalogPool& pool) {
  // A lock of its own, so a slow catalog read does not hold up threads that only look at the slot.
  // It also keeps two threads from using the connection at once.
  std::lock_guard lock(watch_mu_);
  if (!watch_.valid()) {
    Result<db::PooledConnection> borrowed = pool.borrow();
    if (!borrowed) return std::nullopt;
    watch_ = std::move(*borrowed);
  }
  // SQLite's data version is meaningful only when compared with earlier values from the same
  // connection, which is why the connection is kept.
  Result<std::int64_t> version = watch_->query_int64("PRAGMA data_version");
  if (!version) {
    watch_.discard();  // a connection that failed is not worth keeping
    return std::nullopt;
  }
  return *version;
}

Result<std::shared_ptr<const KeywordIndex>> load_keyword_index(db::CatalogPool& pool,
                                                               const db::CommittedKeywordsRevision& revision,
                                                               KeywordIndexCache& cache,
                                                               KeywordIndexCache::Clock::time_point now) {
  // Read before the count: a commit after this read changes the version, so the
  // version stored never vouches for a count taken before a commit it missed.
  const std::optional<std::int64_t> version = cache.data_version(pool);
  // The cheap path: a match here skips the asset count. Without a version the call still works,
  // through the count.
  if (version) {
    if (auto unchanged = cache.find_unchanged(revision.current(), *version, now)) return unchanged;
  }
  const db::AssetCount count = QTRY(db::count_assets(pool, revision));
  // Uses the revision that came with the count rather than reading it again, so the two values
  // compared and stored belong together.
  if (auto cached = cache.find(count.keywords_revision, count.assets, now)) {
    cache.confirm(cached, version);
    return cached;
  }
  KeywordIndexBuilder builder;
  QTRY(db::for_each_keyword_list(pool, [&](std::string_view asset_id, std::span<const std::string_view> keywords) {
    // The builder copies the id and any new spelling, so the views need to last only for this
    // callback.
    builder.add(asset_id, keywords);
  }));
  auto index = std::make_shared<const KeywordIndex>(std::move(builder).finish());
  cache.store(index, count.keywords_revision, count.assets, now, version);
  return std::shared_ptr<const KeywordIndex>(std::move(index));
}

std::vector<std::string> suggest_keywords(const KeywordIndex& index, const KeywordSuggestionQuery& request) {
  const std::uint64_t limit = request.limit == 0 ? 1 : std::min(request.limit, kMaxSuggestions);
  std::unordered_set<std::string> excluded = normalized_set(request.exclude);
  // Keywords already on the asset are not offered as completions either.
  excluded.merge(normalized_set(request.current));
  // A query of one letter is not blank, so it goes to the completions and gives an empty list
  // rather than falling back to co-occurrence.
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
    // Stops at the first match within an asset, so an asset carrying several of the words still
    // adds one.
    if (std::any_of(asset.keywords.begin(), asset.keywords.end(), [&](std::uint32_t k) { return wanted[k]; }))
      ++count;
  }
  return count;
}

}  // namespace quillet::catalog::catalog_browse
