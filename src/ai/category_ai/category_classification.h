#pragma once
// One category classification: the request's prompt and schema go to the Gemini
// API or a local AI server, and the answer is checked against the taxonomy's codes;
// a rejected answer is asked again, with a correction appended, up to the attempt
// count of the settings. Nothing is kept between requests.
//
// Errors are plain translation keys without the coded-error prefix; errors of the
// services called pass through unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/automation/category_ai.h"
#include "models/automation/gemini_settings.h"

namespace quillet {
class Services;
}

namespace quillet::ai::category_ai {

inline constexpr std::string_view kAssetMissing = "categoryAi.assetMissing";
inline constexpr std::string_view kImageUnsupported = "categoryAi.imageUnsupported";
inline constexpr std::string_view kInvalidResponse = "categoryAi.invalidResponse";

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

// The attempts a transport may make: "local" takes localMaxAttempts when set, else
// maxAttempts; 0 counts as 1, more than 5 as 5.
uint64_t classification_attempts(const GeminiAutomationSettings& settings, std::string_view transport);

// The whole request; blocking work goes to the blocking pool, the waits for the AI
// happen in the caller's thread.
Result<CategoryAiResult> classify_asset_categories(Services& services, const CategoryAiRequest& request);

}  // namespace quillet::ai::category_ai
