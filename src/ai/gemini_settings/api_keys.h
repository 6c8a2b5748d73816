#pragma once
// The user's pool of Gemini API keys as the settings screen changes it: adding a
// key (text in the vault, row in the catalog, never one without the other),
// enabling, reordering, and checking keys against the model listing, whose outcome
// is recorded on the key's row. Every change answers all rows as listed afterwards.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gemini_api/errors.h"
#include "ai/gemini_dispatch/key_pool.h"
#include "lib/result.h"
#include "models/automation/runner_records.h"

namespace quillet::ai::gemini_settings {

inline constexpr std::size_t kMaxKeyLabelChars = 80;

// Trimmed label of 1 to 80 characters; a fresh version-4 id.
Result<std::vector<GeminiApiKey>> register_gemini_api_key(const gemini_dispatch::GeminiKeyPool& pool,
                                                          std::string_view label, std::string_view api_key);

Result<std::vector<GeminiApiKey>> set_gemini_api_key_enabled(const gemini_dispatch::GeminiKeyPool& pool,
                                                             std::string_view id, bool enabled);

// `ids` must name every stored key exactly once; else err::automation_invalid_key_order
// and nothing changes.
Result<std::vector<GeminiApiKey>> reorder_api_key_rows(const gemini_dispatch::GeminiKeyPool& pool,
                                                       const std::vector<std::string>& ids);

// Writes the outcome of a check on the key's row: listed models "ready"; HTTP 429
// "cooldown" (see gemini_check_cooldown_end); 401 and 403 "invalid"; any other
// failure "unchecked" with its message. Answers the model ids or the message; a
// failed row update is answered instead.
Result<std::vector<std::string>> record_gemini_key_check(const gemini_dispatch::GeminiKeyPool& pool,
                                                         std::string_view key_id,
                                                         const gemini_api::GeminiResult<std::vector<std::string>>& outcome);

// Marks the key "checking", lists the models with its text and records the outcome.
// A listing `stop` cuts short is not recorded (the key stays "checking", as when
// the process ends during the check): "quillet:automationPreparationCancelled".
Result<std::vector<std::string>> check_gemini_api_key(const gemini_dispatch::GeminiKeyPool& pool,
                                                      std::string_view id, std::stop_token stop);

// Marks every key "checking" in order (the first failed mark ends the call), lists
// with all keys at once, records each outcome (a failed record is skipped) and
// answers the rows. Listings `stop` cuts short are not recorded, and the call then
// answers "quillet:automationPreparationCancelled".
Result<std::vector<GeminiApiKey>> check_all_gemini_api_keys(const gemini_dispatch::GeminiKeyPool& pool,
                                                            std::stop_token stop);

}  // namespace quillet::ai::gemini_settings
