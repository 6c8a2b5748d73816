#pragma once
// When two keywords are the same keyword, how keyword lists are cleaned, and the
// batch edits the user defines for titles, descriptions and keywords. Everything
// here is a pure function over texts and lists: nothing fails.
//
// Two keywords are the same when their match keys are equal: white-space runs
// become one space, the ends are trimmed and letters are lower-cased with the
// Unicode default full mapping. Punctuation and accents count ("e-mail" and
// "E-Mail" match, "email" and "cafe" are other keywords than "e-mail" and "café").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/catalog/asset_metadata.h"

namespace quillet::models {

enum class BatchTextMode : std::uint8_t { Keep, Replace, Append, Prepend, FindReplace };
QUILLET_JSON_ENUM(BatchTextMode);

// The batch edit of one text field; `find` is empty when the key is absent.
struct BatchTextEdit {
  BatchTextMode mode = BatchTextMode::Keep;
  std::string value;
  std::string separator;
  std::string find;

  bool operator==(const BatchTextEdit&) const = default;
};
QUILLET_JSON_RECORD(BatchTextEdit);

enum class BatchKeywordMode : std::uint8_t { Keep, Replace, Append, Prepend, Remove };
QUILLET_JSON_ENUM(BatchKeywordMode);

// The batch edit of a keyword list; `remove` is empty when the key is absent.
struct BatchKeywordEdit {
  BatchKeywordMode mode = BatchKeywordMode::Keep;
  std::vector<std::string> values;
  std::vector<std::string> remove;

  bool operator==(const BatchKeywordEdit&) const = default;
};
QUILLET_JSON_RECORD(BatchKeywordEdit);

// The request of apply_batch_metadata.
struct BatchMetadataRequest {
  std::vector<std::string> asset_ids;
  BatchTextEdit title;
  BatchTextEdit description;
  BatchKeywordEdit keywords;

  bool operator==(const BatchMetadataRequest&) const = default;
};
QUILLET_JSON_RECORD(BatchMetadataRequest);

std::string keyword_match_key(std::string_view keyword);
// The same rule for titles and descriptions.
std::string text_match_key(std::string_view text);

// Trimmed keywords, empty ones dropped, the first of each match key kept with its
// own spelling, in input order.
std::vector<std::string> dedupe_keywords(const std::vector<std::string>& keywords);

// The same, but two keywords match only when their trimmed texts agree apart from
// letter case (inner white space counts): the candidate list of a keyword run.
std::vector<std::string> unique_keywords(const std::vector<std::string>& keywords);

// The keywords whose match key is none of the removal list's, unchanged and in order.
std::vector<std::string> remove_matching_keywords(std::vector<std::string> keywords,
                                                  const std::vector<std::string>& removal);

std::string join_batch_text(std::string_view current, std::string_view value,
                            std::string_view separator, bool prepend);
std::string apply_batch_text_edit(std::string_view current, const BatchTextEdit& edit);
std::vector<std::string> apply_batch_keyword_edit(const std::vector<std::string>& current,
                                                  const BatchKeywordEdit& edit);

// Every item gets all three edits; asset ids are left alone.
void apply_batch_edit_to_items(std::vector<AssetMetadata>& items, const BatchMetadataRequest& request);

}  // namespace quillet::models
