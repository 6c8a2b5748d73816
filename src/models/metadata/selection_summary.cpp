/*
 * Computes what a selection of assets has in common and how its keywords and texts are spread,
 * without changing the items. Keyword lists are de-duplicated first and then compared by match
 * key, so one asset counts at most once per keyword. The summary hands its lists to
 * common_keyword_stats, while the analysis collects counts in maps from match key to first
 * spelling and sorts them with in_frequency_order. Nothing is kept between calls, and an empty
 * selection gives zeros and empty lists.
 */
#include "models/metadata/selection_summary.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "models/metadata/keyword_lists.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(MetadataSummary,
    field<&Self::selected_count>("selectedCount"),
    field<&Self::title>("title"),
    field<&Self::title_mixed>("titleMixed"),
    field<&Self::description>("description"),
    field<&Self::description_mixed>("descriptionMixed"),
    field<&Self::common_keywords>("commonKeywords"),
    field<&Self::keyword_union_count>("keywordUnionCount"),
    field<&Self::keyword_min_count>("keywordMinCount"),
    field<&Self::keyword_max_count>("keywordMaxCount"));

QUILLET_JSON_RECORD_DEFINE(TextFieldStats,
    field<&Self::filled_count>("filledCount"),
    field<&Self::unique_count>("uniqueCount"),
    field<&Self::min_words>("minWords"),
    field<&Self::min_chars>("minChars"),
    field<&Self::avg_words>("avgWords"),
    field<&Self::avg_chars>("avgChars"),
    field<&Self::max_words>("maxWords"),
    field<&Self::max_chars>("maxChars"));

QUILLET_JSON_RECORD_DEFINE(KeywordCount,
    field<&Self::keyword>("keyword"),
    field<&Self::count>("count"));

QUILLET_JSON_RECORD_DEFINE(MetadataAnalysis,
    field<&Self::selected_count>("selectedCount"),
    field<&Self::keyword_min_count>("keywordMinCount"),
    field<&Self::keyword_max_count>("keywordMaxCount"),
    field<&Self::keyword_avg_count>("keywordAvgCount"),
    field<&Self::keyword_unique_count>("keywordUniqueCount"),
    field<&Self::keyword_avg_uniqueness_percent>("keywordAvgUniquenessPercent"),
    field<&Self::common_keywords>("commonKeywords"),
    field<&Self::used_once_keywords>("usedOnceKeywords"),
    field<&Self::repeating_keywords>("repeatingKeywords"),
    field<&Self::all_keywords>("allKeywords"),
    field<&Self::title_stats>("titleStats"),
    field<&Self::description_stats>("descriptionStats"),
    field<&Self::combined_unique_text_count>("combinedUniqueTextCount"),
    field<&Self::title_description_match_count>("titleDescriptionMatchCount"),
    field<&Self::frequent_titles>("frequentTitles"),
    field<&Self::frequent_descriptions>("frequentDescriptions"));

namespace {

using CountMap = std::unordered_map<std::string, KeywordCount>;

// Most used first; equal counts by the lower-cased text, compared byte-wise.
std::vector<KeywordCount> in_frequency_order(CountMap counts) {
  std::vector<std::pair<std::string, KeywordCount>> keyed;
  keyed.reserve(counts.size());
  // The lower-cased text is stored so that sorting need not recompute it. std::move is only a cast
  // here: the entry is moved when the pair is built, after unicode_lower has read its keyword.
  for (auto& [key, entry] : counts) keyed.emplace_back(unicode_lower(entry.keyword), std::move(entry));
  // The map's own order is unspecified, so ties are broken down to the spelling to give a
  // repeatable result. With "sky" 3, "Tree" 5 and "Lake" 3 the order is Tree, Lake, sky.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    if (a.first != b.first) return a.first < b.first;
    return a.second.keyword < b.second.keyword;
  });
  std::vector<KeywordCount> out;
  out.reserve(keyed.size());
  for (auto& [lowered, entry] : keyed) out.push_back(std::move(entry));
  return out;
}

// Adds one use of a key. The spelling is set only when the key is new, so later variants raise the
// count without changing the text shown. The count means items only if a caller passes a key once
// per item.
void count_text(CountMap& counts, const std::string& key, std::string_view text) {
  auto [it, added] = counts.try_emplace(key);
  if (added) it->second.keyword = trim_unicode_whitespace(text);
  ++it->second.count;
}

}  // namespace

// Starts with the first list's keys and erases those that another list lacks. {"Sky", "sky",
// "Sea"} and {"SEA", "tree"} give the common list {"Sea"}, a union of 3 and a minimum and maximum
// of 2. One empty list among others empties the common set and makes the minimum 0.
CommonKeywordStats common_keyword_stats(const std::vector<std::vector<std::string>>& lists) {
  CommonKeywordStats stats;
  if (lists.empty()) return stats;
  const std::vector<std::string> first = dedupe_keywords(lists.front());
  std::unordered_set<std::string> common, all;
  for (const std::string& k : first) common.insert(keyword_match_key(k));
  // Starting at 0 would pin the minimum there. The early return above keeps this huge start value
  // from reaching the caller when there are no lists.
  stats.min_count = std::numeric_limits<std::uint64_t>::max();
  for (const auto& list : lists) {
    std::vector<std::string> deduped = dedupe_keywords(list);
    stats.min_count = std::min<std::uint64_t>(stats.min_count, deduped.size());
    stats.max_count = std::max<std::uint64_t>(stats.max_count, deduped.size());
    std::unordered_set<std::string> keys;
    for (const std::string& k : deduped) keys.insert(keyword_match_key(k));
    std::erase_if(common, [&](const std::string& key) { return !keys.count(key); });
    all.insert(keys.begin(), keys.end());
  }
  // Walks the first list and not the set, because the set holds lower-cased keys in no fixed
  // order.
  for (const std::string& k : first)
    if (common.count(keyword_match_key(k))) stats.common_keywords.push_back(k);
  stats.union_count = all.size();
  return stats;
}

MetadataSummary summarize_common_metadata(const std::vector<AssetMetadata>& items) {
  MetadataSummary summary;
  if (items.empty()) return summary;
  summary.selected_count = items.size();
  // Texts are compared byte for byte here, unlike keywords, so "Sunset" and "sunset" are mixed. An
  // empty text with the flag unset means that the field is empty in all items; the flag tells this
  // from differing texts.
  auto shared = [&](std::string AssetMetadata::*field, std::string& out, bool& mixed) {
    const std::string& first = items.front().*field;
    mixed = std::any_of(items.begin(), items.end(),
                        [&](const AssetMetadata& item) { return item.*field != first; });
    out = mixed ? std::string() : first;
  };
  shared(&AssetMetadata::title, summary.title, summary.title_mixed);
  shared(&AssetMetadata::description, summary.description, summary.description_mixed);
  std::vector<std::vector<std::string>> lists;
  lists.reserve(items.size());
  for (const AssetMetadata& item : items) lists.push_back(item.keywords);
  CommonKeywordStats stats = common_keyword_stats(lists);
  summary.common_keywords = std::move(stats.common_keywords);
  summary.keyword_union_count = stats.union_count;
  summary.keyword_min_count = stats.min_count;
  summary.keyword_max_count = stats.max_count;
  return summary;
}

// Blank texts count in the averages and minimums but not as filled or unique. "Red sky", "red SKY"
// and "" give 2 filled, 1 unique, min_chars 0 and avg_chars 14 / 3, about 4.67.
TextFieldStats text_field_stats(const std::vector<std::string>& texts) {
  TextFieldStats stats;
  if (texts.empty()) return stats;
  std::unordered_set<std::string> unique;
  double total_words = 0, total_chars = 0;
  bool first = true;
  for (const std::string& text : texts) {
    const std::string trimmed = trim_unicode_whitespace(text);
    const auto words = static_cast<double>(split_unicode_whitespace(trimmed).size());
    // Counts Unicode scalar values and not bytes, after trimming, so outer white space adds
    // nothing.
    const auto chars = static_cast<double>(utf8_scalar_count(trimmed));
    if (!trimmed.empty()) {
      ++stats.filled_count;
      unique.insert(text_match_key(trimmed));
    }
    total_words += words;
    total_chars += chars;
    // The first text has to seed the minimum, since the field starts at 0 and std::min would never
    // leave it. The maximum can start at 0 because no length is negative.
    stats.min_words = first ? words : std::min(stats.min_words, words);
    stats.min_chars = first ? chars : std::min(stats.min_chars, chars);
    stats.max_words = std::max(stats.max_words, words);
    stats.max_chars = std::max(stats.max_chars, chars);
    first = false;
  }
  stats.unique_count = unique.size();
  stats.avg_words = total_words / static_cast<double>(texts.size());
  stats.avg_chars = total_chars / static_cast<double>(texts.size());
  return stats;
}

std::vector<KeywordCount> frequent_texts(std::unordered_map<std::string, KeywordCount> counts) {
  // Single uses go before the sort, so the cut to ten only drops repeated texts that sort last.
  // The map is a by-value parameter, so a caller that did not move it in keeps its own entries.
  std::erase_if(counts, [](const auto& entry) { return entry.second.count <= 1; });
  std::vector<KeywordCount> out = in_frequency_order(std::move(counts));
  if (out.size() > 10) out.resize(10);
  return out;
}

MetadataAnalysis analyze_metadata_selection(const std::vector<AssetMetadata>& items) {
  MetadataAnalysis a;
  a.selected_count = items.size();

  CountMap keyword_counts;
  std::uint64_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // Without this step an asset listing both "sky" and "Sky" would count twice, and a count equal
    // to the number of items would no longer mean that every asset has the keyword.
    std::vector<std::string> deduped = dedupe_keywords(items[i].keywords);
    const std::uint64_t n = deduped.size();
    a.keyword_min_count = i == 0 ? n : std::min(a.keyword_min_count, n);
    a.keyword_max_count = std::max(a.keyword_max_count, n);
    total += n;
    for (const std::string& k : deduped) count_text(keyword_counts, keyword_match_key(k), k);
  }
  a.all_keywords = in_frequency_order(std::move(keyword_counts));
  // Taken from the sorted list because keyword_counts has just been moved from.
  a.keyword_unique_count = a.all_keywords.size();
  for (const KeywordCount& entry : a.all_keywords) {
    // The common list overlaps the other two: with a single asset each keyword is both common and
    // used once. All three inherit the frequency order.
    if (!items.empty() && entry.count == items.size()) a.common_keywords.push_back(entry);
    (entry.count == 1 ? a.used_once_keywords : a.repeating_keywords).push_back(entry);
  }

  std::vector<std::string> titles, descriptions;
  titles.reserve(items.size());
  descriptions.reserve(items.size());
  for (const AssetMetadata& item : items) {
    titles.push_back(item.title);
    descriptions.push_back(item.description);
  }
  a.title_stats = text_field_stats(titles);
  a.description_stats = text_field_stats(descriptions);

  // Titles and descriptions share this set, so a text used as both counts once.
  std::unordered_set<std::string> combined;
  CountMap title_counts, description_counts;
  for (const AssetMetadata& item : items) {
    const std::string title_key = text_match_key(item.title);
    const std::string description_key = text_match_key(item.description);
    if (!title_key.empty()) {
      combined.insert(title_key);
      count_text(title_counts, title_key, item.title);
    }
    if (!description_key.empty()) {
      combined.insert(description_key);
      count_text(description_counts, description_key, item.description);
    }
    // Two blank fields have equal keys too, and the empty check keeps them from counting as a
    // match.
    if (!title_key.empty() && title_key == description_key) ++a.title_description_match_count;
  }
  a.combined_unique_text_count = combined.size();
  a.frequent_titles = frequent_texts(std::move(title_counts));
  a.frequent_descriptions = frequent_texts(std::move(description_counts));

  if (!items.empty()) a.keyword_avg_count = static_cast<double>(total) / static_cast<double>(items.size());
  // The divisor is keyword uses, not distinct keywords: {sky, sea} and {sky, tree} have 4 uses and
  // 2 keywords used once, which gives 50 percent. Without any keywords the value stays 0 and no
  // division by zero occurs.
  if (total != 0)
    a.keyword_avg_uniqueness_percent =
        static_cast<double>(a.used_once_keywords.size()) / static_cast<double>(total) * 100.0;
  return a;
}

}  // namespace quillet::models
