#pragma once
// One category classification: the request's prompt and schema go to the Gemini
// API or a local AI server, and the answer is checked against the taxonomy's codes;
// a rejected answer is asked again, with a correction appended, up to the attempt
// count of the settings. Nothing is kept between requests.
//
// Errors are plain translation keys without the coded-error prefix; errors of the
// services called pass through unchanged, but for a media step that the program's
// exit has cut, which answers automationPreparationCancelled
// (run_classification_media_step).

#include <cstdint>
#include <string_view>

#include "ai/category_ai/category_answer.h"
#include "lib/error_codes.h"
#include "lib/result.h"
#include "models/automation/ai_transport.h"
#include "models/automation/category_ai.h"
#include "models/automation/gemini_settings.h"

namespace quillet {
class Services;
}

namespace quillet::ai::classification {

inline constexpr std::string_view kCategoryAssetMissing = err::categoryAi_assetMissing.text();
inline constexpr std::string_view kCategoryImageUnsupported = err::categoryAi_imageUnsupported.text();

// The attempts a transport may make, for people and categories alike: "local"
// takes localMaxAttempts when set, else maxAttempts; 0 counts as 1, more than 5 as 5.
uint64_t classification_attempts(const GeminiAutomationSettings& settings, AiTransport transport);

// The whole request; blocking work goes to the blocking pool, the waits for the AI
// happen in the caller's thread.
Result<category_ai::CategoryAiResult> classify_asset_categories(Services& services, const CategoryAiRequest& request);

}  // namespace quillet::ai::classification
