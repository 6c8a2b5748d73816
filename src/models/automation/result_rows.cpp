#include "models/automation/result_rows.h"

#include <unordered_set>
#include <utility>

#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet {

bool keyword_has_repeated_word(std::string_view keyword) {
  std::string previous;
  bool first = true;
  for (std::string_view word : split_unicode_whitespace(keyword)) {
    std::string folded = unicode_lower(word);
    if (!first && folded == previous) return true;
    previous = std::move(folded);
    first = false;
  }
  return false;
}

std::vector<std::string> dedupe_result_keywords(std::vector<std::string> keywords) {
  std::vector<std::string> kept;
  kept.reserve(keywords.size());
  std::unordered_set<std::string> seen;
  for (std::string& keyword : keywords) {
    std::string key = unicode_lower(trim_unicode_whitespace(keyword));
    if (key.empty() || seen.count(key)) continue;
    const bool plural_form = key.ends_with('s') && !key.ends_with("ss");
    if (plural_form) {
      std::string_view stem(key.data(), key.size() - 1);
      if (utf8_scalar_count(stem) >= 3 && seen.count(std::string(stem))) continue;
    } else if (!key.ends_with('s') && utf8_scalar_count(key) >= 3 && seen.count(key + "s")) {
      continue;
    }
    seen.insert(std::move(key));
    kept.push_back(std::move(keyword));
  }
  return kept;
}

QUILLET_JSON_RECORD_DEFINE_WITH(GeminiRow, record_options().strict(),
    field<&Self::filename>("filename"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"));

}  // namespace quillet
