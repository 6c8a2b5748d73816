#pragma once
// The answer of a category classification: what the model must return, its check
// against the taxonomy's codes, the result the front end gets, and the correction
// appended to the prompt after a rejected answer.
//
// Errors are plain translation keys without the coded-error prefix.

#include <string>
#include <string_view>
#include <vector>

#include "lib/error_codes.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet::ai::category_ai {

inline constexpr std::string_view kInvalidResponse = err::categoryAi_invalidResponse.text();

inline constexpr size_t kMaxAnswerBytes = 65536;
inline constexpr size_t kMaxReasonBytes = 4000;
inline constexpr size_t kMaxReasonChars = 300;

// Appended (after two line breaks) to the first prompt for every later attempt.
inline constexpr std::string_view kCategoryRetryText =
    "The previous answer failed validation. Return 1 to 3 distinct exact codes from ALLOWED_CATEGORIES. Choose the "
    "closest broader category if necessary; never return an empty array. Keep the required field types and return "
    "JSON only.";

struct CategoryAiResult {
  // 1 to 3 distinct allowed codes, best match first.
  std::vector<std::string> categories;
  bool needs_review = false;
  // At most 300 characters.
  std::string reason;

  bool operator==(const CategoryAiResult&) const = default;
};
QUILLET_JSON_RECORD(CategoryAiResult);

// The answer must be one JSON object of exactly "categories" (1 to 3 distinct
// allowed codes), "needsReview" (a flag) and "reason" (at most 4,000 bytes, no
// control character but tab and line feed), in at most 65,536 bytes; the reason
// is cut to 300 characters. Anything else: kInvalidResponse.
Result<CategoryAiResult> validate_category_response(std::string_view answer,
                                                    const std::vector<std::string>& allowed_codes);

}  // namespace quillet::ai::category_ai
