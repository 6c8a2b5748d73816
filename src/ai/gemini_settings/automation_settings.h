#pragma once
// The stored settings of AI metadata runs: loading with repairs (stored content
// never makes loading fail), validation before a save or a run, and the save. The
// photo and video prompts always come from the prompt settings, never from the
// stored record.

#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/runner_records.h"

namespace quillet {
class Services;
}

namespace quillet::ai::gemini_settings {

inline constexpr std::string_view kGeminiSettingsKey = "gemini_automation_settings_v2";
inline constexpr std::size_t kMetadataPromptMaxChars = 20000;

// The defaults for whatever is missing or unreadable, each field repaired into its
// accepted range, the web reasoning options brought into agreement and the current
// metadata prompts. Fails only when the catalog cannot be read.
Result<GeminiAutomationSettings> load_gemini_automation_settings(Services& services);

// The normalised settings, or err::automation_invalid_settings for a field outside its
// accepted values (or the local server's own refusal). Prompts and id lists are not
// looked at.
Result<GeminiAutomationSettings> validate_gemini_automation_settings(GeminiAutomationSettings settings);

// Validates, stores the prompts (each at most 20,000 characters, else
// "quillet:automationPromptInvalid") and the record, and answers the settings as
// loaded afterwards.
Result<GeminiAutomationSettings> store_gemini_automation_settings(Services& services,
                                                                  const GeminiAutomationSettings& settings);

// The ids of the enabled key rows, in the rows' order, whatever their state.
std::vector<std::string> enabled_api_key_ids(const std::vector<GeminiApiKey>& rows);

}  // namespace quillet::ai::gemini_settings
