#pragma once
// The category prompt: the built-in taxonomy of 76 stock categories, the checks of
// a classification request, the prompt built from it and the answer schema. The
// taxonomy and the prompt text are part of the program; the request must offer
// exactly the built-in taxonomy.
//
// Errors are plain translation keys without the coded-error prefix.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error_codes.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/automation/category_ai.h"
#include "models/automation/local_ai_settings.h"

namespace quillet::ai::category_ai {

inline constexpr std::string_view kInvalidRequest = err::categoryAi_invalidRequest.text();
inline constexpr std::string_view kInvalidTaxonomy = err::categoryAi_invalidTaxonomy.text();

inline constexpr size_t kMaxAssetIdBytes = 256;
inline constexpr size_t kMaxTitleBytes = 4000;
inline constexpr size_t kMaxDescriptionBytes = 12000;
inline constexpr size_t kMaxKeywords = 200;
inline constexpr size_t kMaxKeywordBytes = 512;
inline constexpr size_t kMaxCategories = 256;

// The taxonomy as the JSON text it is kept in (an array of {"code","label"}).
std::string_view builtin_category_taxonomy_json();
// Parsed; kInvalidTaxonomy when the text does not read.
Result<std::vector<CategoryOption>> builtin_category_taxonomy();

// The instruction that opens every category prompt (also the read-only prompt
// library slot "categories.classify").
std::string_view builtin_category_prompt();

struct BuiltCategoryPrompt {
  std::string prompt;
  // The taxonomy's codes in order.
  std::vector<std::string> allowed_codes;
};

// Checks the request (kInvalidRequest on the first field that breaks its limit),
// compares its categories with the taxonomy and checks the taxonomy's entries
// (kInvalidTaxonomy), then builds the prompt: the instruction, the input-mode
// line, the allowed categories one per line, and the asset's data as compact JSON.
Result<BuiltCategoryPrompt> build_category_prompt(const CategoryAiRequest& request);

// {"type":"object","properties":{"categories":...,"needsReview":...,"reason":...},
//  "required":[...],"additionalProperties":false}: 1 to 3 of the allowed codes.
json::Value category_answer_schema(const std::vector<std::string>& allowed_codes);

// The text-only prompt of a request about this title, description and keywords.
// With local AI settings it is the prompt exactly as that server would receive it
// (the answer schema appended where the server takes it only in the prompt).
Result<std::string> category_prompt_text(std::string_view title, std::string_view description,
                                         const std::vector<std::string>& keywords,
                                         const std::optional<LocalAiSettings>& local_ai);

}  // namespace quillet::ai::category_ai
