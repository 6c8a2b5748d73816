#include "ai/category_ai/category_answer.h"

#include <algorithm>
#include <utility>

#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "lib/text.h"
#include "lib/utf8.h"

namespace quillet::ai::category_ai {

QUILLET_JSON_RECORD_DEFINE(CategoryAiResult,
    field<&Self::categories>("categories"),
    field<&Self::needs_review>("needsReview"),
    field<&Self::reason>("reason"));

namespace {

// The answer as the model must write it: these three keys and no other, each once.
struct CategoryAnswer {
  std::vector<std::string> categories;
  bool needs_review = false;
  std::string reason;
};
QUILLET_JSON_RECORD(CategoryAnswer);
QUILLET_JSON_RECORD_DEFINE_WITH(CategoryAnswer, record_options().strict().no_array_form(),
    field<&Self::categories>("categories"),
    field<&Self::needs_review>("needsReview"),
    field<&Self::reason>("reason"));

Error invalid_response() { return fail(std::string(kInvalidResponse)); }

// Tab and line feed are the only control characters a reason may hold.
bool reason_characters_allowed(std::string_view reason) {
  for (size_t i = 0; i < reason.size();) {
    const char32_t cp = decode_utf8(reason, i);
    if (cp == U'\t' || cp == U'\n') continue;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

}  // namespace

Result<CategoryAiResult> validate_category_response(std::string_view answer,
                                                    const std::vector<std::string>& allowed_codes) {
  if (answer.size() > kMaxAnswerBytes) return invalid_response();
  auto read = json::from_text<CategoryAnswer>(answer);
  if (!read) return invalid_response();
  CategoryAnswer& parsed = *read;
  if (parsed.categories.empty() || parsed.categories.size() > 3) return invalid_response();
  for (size_t i = 0; i < parsed.categories.size(); ++i) {
    const std::string& code = parsed.categories[i];
    if (std::find(allowed_codes.begin(), allowed_codes.end(), code) == allowed_codes.end()) return invalid_response();
    if (std::find(parsed.categories.begin(), parsed.categories.begin() + i, code) != parsed.categories.begin() + i)
      return invalid_response();
  }
  if (parsed.reason.size() > kMaxReasonBytes || !reason_characters_allowed(parsed.reason)) return invalid_response();
  return CategoryAiResult{std::move(parsed.categories), parsed.needs_review,
                          std::string(utf8_prefix(parsed.reason, kMaxReasonChars))};
}

}  // namespace quillet::ai::category_ai
