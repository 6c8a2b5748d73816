#pragma once
// Finding a Gemini API key that works: the model choices of the settings screens
// come from the first key that can list them, and every key tried on the way has
// its outcome recorded on its row.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ai/gemini_dispatch/key_pool.h"
#include "lib/result.h"
#include "models/automation/gemini_settings.h"

namespace quillet::ai::gemini_runs {

// The enabled keys (an "invalid" one is tried again), in the settings' selection and
// order when given, else in stored order; none is "quillet:automationApiKeyMissing".
// A key whose text cannot be read is passed over; a failed listing is recorded on
// the key's row. The first listing that works marks its key "ready" and answers its
// model ids; when none works, the last failure's text. A listing `stop` cuts short
// is not recorded and ends the search: "quillet:automationPreparationCancelled".
Result<std::vector<std::string>> check_gemini_api_ready(const gemini_dispatch::GeminiKeyPool& pool,
                                                        const std::optional<GeminiAutomationSettings>& settings,
                                                        std::stop_token stop);

}  // namespace quillet::ai::gemini_runs
