#pragma once
// What the editor shows about a selection: the title, description and keywords
// every selected asset shares, and keyword and text statistics. Pure computations
// over the items the calling command loaded; keyword identity is the match key of
// keyword_lists.h.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/catalog/asset_metadata.h"

namespace quillet::models {

struct CommonKeywordStats {
  std::vector<std::string> common_keywords;  // in every list: spelling and order of the first
  std::uint64_t union_count = 0;
  std::uint64_t min_count = 0;  // shortest de-duplicated list
  std::uint64_t max_count = 0;

  bool operator==(const CommonKeywordStats&) const = default;
};

struct MetadataSummary {
  std::uint64_t selected_count = 0;
  std::string title;  // shared by all items, else ""
  bool title_mixed = false;
  std::string description;
  bool description_mixed = false;
  std::vector<std::string> common_keywords;
  std::uint64_t keyword_union_count = 0;
  std::uint64_t keyword_min_count = 0;
  std::uint64_t keyword_max_count = 0;

  bool operator==(const MetadataSummary&) const = default;
};
QUILLET_JSON_RECORD(MetadataSummary);

struct TextFieldStats {
  std::uint64_t filled_count = 0;
  std::uint64_t unique_count = 0;
  double min_words = 0;
  double min_chars = 0;
  double avg_words = 0;
  double avg_chars = 0;
  double max_words = 0;
  double max_chars = 0;

  bool operator==(const TextFieldStats&) const = default;
};
QUILLET_JSON_RECORD(TextFieldStats);

// A keyword, title or description as first met, and the number of items using it.
struct KeywordCount {
  std::string keyword;
  std::uint64_t count = 0;

  bool operator==(const KeywordCount&) const = default;
};
QUILLET_JSON_RECORD(KeywordCount);

struct MetadataAnalysis {
  std::uint64_t selected_count = 0;
  std::uint64_t keyword_min_count = 0;
  std::uint64_t keyword_max_count = 0;
  double keyword_avg_count = 0;
  std::uint64_t keyword_unique_count = 0;
  double keyword_avg_uniqueness_percent = 0;
  std::vector<KeywordCount> common_keywords;
  std::vector<KeywordCount> used_once_keywords;
  std::vector<KeywordCount> repeating_keywords;
  std::vector<KeywordCount> all_keywords;
  TextFieldStats title_stats;
  TextFieldStats description_stats;
  std::uint64_t combined_unique_text_count = 0;
  std::uint64_t title_description_match_count = 0;
  std::vector<KeywordCount> frequent_titles;
  std::vector<KeywordCount> frequent_descriptions;

  bool operator==(const MetadataAnalysis&) const = default;
};
QUILLET_JSON_RECORD(MetadataAnalysis);

CommonKeywordStats common_keyword_stats(const std::vector<std::vector<std::string>>& lists);
MetadataSummary summarize_common_metadata(const std::vector<AssetMetadata>& items);
TextFieldStats text_field_stats(const std::vector<std::string>& texts);
// Match key -> (text as first met, count): the entries used more than once, most
// used first, at most ten.
std::vector<KeywordCount> frequent_texts(std::unordered_map<std::string, KeywordCount> counts);
MetadataAnalysis analyze_metadata_selection(const std::vector<AssetMetadata>& items);

}  // namespace quillet::models
