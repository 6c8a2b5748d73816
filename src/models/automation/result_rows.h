#pragma once
// The rows of a metadata answer (one per file of a batch) and the clean-up that
// every answer's keywords go through before they are kept.

#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"

namespace quillet {

// One answer row: `filename` names the item by its identity token.
struct GeminiRow {
  std::string filename;
  std::string title;
  std::string description;
  std::vector<std::string> keywords;

  bool operator==(const GeminiRow&) const = default;
};
// Every member required; unknown members are refused.
QUILLET_JSON_RECORD(GeminiRow);

// True when two neighbouring words (split at runs of Unicode white space, compared
// Unicode lower-cased) are equal: "red red car" repeats, "red car red" does not.
bool keyword_has_repeated_word(std::string_view keyword);

// The keywords to keep, each exactly as given, in order. A keyword's key is the
// keyword trimmed and Unicode lower-cased; it is dropped when the key is empty or
// was kept before, or when its singular or plural twin was kept before: a key
// ending in "s" (not "ss") with at least 3 characters before it, whose stem was
// kept, or a key of at least 3 characters not ending in "s" whose plural was kept.
std::vector<std::string> dedupe_result_keywords(std::vector<std::string> keywords);

}  // namespace quillet
