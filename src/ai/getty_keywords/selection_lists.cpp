/*
 * List helpers of the keyword choice, free of shared state: they take lists and return new ones,
 * leaving the input alone. Keywords are matched by their lower-case form but returned in their own
 * spelling. The exception is distinct_heading_terms, which compares exact text.
 */
#include "ai/getty_keywords/selection_lists.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "lib/path_keys.h"
#include "lib/text.h"
#include "models/metadata/keyword_lists.h"

namespace quillet::ai::getty_keywords {

namespace {

// Lowers but does not trim, so an entry with outer spaces does not match the same word without
// them.
std::unordered_set<std::string> lower_set(const std::vector<std::string>& keywords) {
  std::unordered_set<std::string> keys;
  keys.reserve(keywords.size());
  for (const std::string& k : keywords) keys.insert(unicode_lower(k));
  return keys;
}

}  // namespace

std::vector<std::string> merge_keyword_lists(std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> all;
  for (const auto* list : lists) all.insert(all.end(), list->begin(), list->end());
  return models::unique_keywords(all);
}

std::vector<std::string> merge_keyword_lists(const std::vector<std::string>& list) {
  return models::unique_keywords(list);
}

// Sorts by each entry's place in the reference. With the list {Sky, Cat, Dog} and the reference
// {dog, sky}, the ranks are 1, 2 and 0, giving {Dog, Sky, Cat}.
std::vector<std::string> order_by_reference(const std::vector<std::string>& list,
                                            const std::vector<std::string>& reference) {
  std::unordered_map<std::string, size_t> rank;
  // emplace keeps the first entry, so a word repeated in the reference ranks by its earliest
  // place.
  for (size_t i = 0; i < reference.size(); ++i) rank.emplace(unicode_lower(reference[i]), i);
  std::vector<std::string> merged = merge_keyword_lists(list);
  std::vector<std::pair<size_t, std::string>> keyed;
  keyed.reserve(merged.size());
  for (std::string& entry : merged) {
    auto found = rank.find(unicode_lower(entry));
    keyed.emplace_back(found == rank.end() ? reference.size() : found->second, std::move(entry));
  }
  // Entries missing from the reference share the rank reference.size(); the stable sort keeps them
  // in their own order at the end.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [_, entry] : keyed) out.push_back(std::move(entry));
  return out;
}

// A heading that is itself a keyword is dropped with all its terms; otherwise it loses the taken
// terms and stays only if one is left.
std::vector<Heading> open_headings(const std::vector<Heading>& headings, const std::vector<std::string>& keywords) {
  const auto taken = lower_set(keywords);
  std::vector<Heading> out;
  for (const Heading& heading : headings) {
    if (taken.count(unicode_lower(trim_unicode_whitespace(heading.heading)))) continue;
    Heading open{heading.heading, {}};
    for (const std::string& term : heading.terms)
      if (!taken.count(unicode_lower(term))) open.terms.push_back(term);
    if (!open.terms.empty()) out.push_back(std::move(open));
  }
  return out;
}

// First appearance sets the order. "Dog" and "dog" both stay, as the comparison is exact.
std::vector<std::string> distinct_heading_terms(const std::vector<Heading>& headings) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const Heading& heading : headings)
    for (const std::string& term : heading.terms)
      if (seen.insert(term).second) out.push_back(term);
  return out;
}

std::vector<std::string> suggestions_excluding(const std::vector<std::string>& suggestions,
                                               const std::vector<std::string>& keywords) {
  return remove_listed_keywords(merge_keyword_lists(suggestions), keywords);
}

// Keeps order and duplicates of what remains; callers that need unique entries merge first.
std::vector<std::string> remove_listed_keywords(const std::vector<std::string>& list,
                                                const std::vector<std::string>& keywords) {
  const auto taken = lower_set(keywords);
  std::vector<std::string> out;
  for (const std::string& entry : list)
    if (!taken.count(unicode_lower(entry))) out.push_back(entry);
  return out;
}

// The two sources are not mixed: one non-blank common keyword is enough for the set's keywords to
// be ignored.
std::vector<std::string> source_keywords(const std::vector<std::string>& common,
                                         const std::vector<std::string>& set_keywords) {
  std::vector<std::string> kept;
  for (const std::string& k : common)
    if (!trim_unicode_whitespace(k).empty()) kept.push_back(k);
  return kept.empty() ? set_keywords : kept;
}

}  // namespace quillet::ai::getty_keywords
