#pragma once
// The stored settings of the two keyword-source runs (Getty keywords, Motion Array):
// loading with repairs (stored content never makes loading fail), validation on save,
// and the Motion Array limits taken from the "motionarray" stock definition. The
// prompts a caller gets are always the prompt library's active texts.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "models/automation/keyword_settings.h"

namespace quillet {
class Services;
}

namespace quillet::ai::gemini_settings {

inline constexpr std::string_view kGettySettingsKey = "getty_keyword_settings_v4";
inline constexpr std::string_view kGettySettingsV3Key = "getty_keyword_settings_v3";
inline constexpr std::string_view kMotionArraySettingsKey = "motionarray_keyword_settings_v1";
inline constexpr std::size_t kGettyPromptMaxChars = 50000;
inline constexpr std::size_t kMotionArrayPromptMaxChars = 32000;

// 1 to 80 characters, each a lower-case ASCII letter, a digit or "-".
bool valid_keyword_source_connector_id(std::string_view id);

// CR LF made LF and trimmed; empty or over `max_chars` scalar values gives `fallback`.
std::string normalize_prompt_or_default(std::string_view text, std::string_view fallback,
                                        std::size_t max_chars = kMotionArrayPromptMaxChars);
std::string normalize_getty_prompt(std::string_view text, std::string_view fallback);

GettyKeywordSettings normalize_getty_keyword_settings(GettyKeywordSettings settings);
// The stored v4 record, else the v3 one upgraded (its transport and connector kept,
// the built-in prompts), else the defaults; normalised, prompts from the library.
// The upgrade is written only by a later save.
Result<GettyKeywordSettings> load_getty_keyword_settings(Services& services);
// err::automation_invalid_settings for a transport or connector id outside the rules,
// "quillet:automationPromptInvalid" for a prompt over 50,000 characters; nothing is
// stored then. Answers the settings as loaded afterwards.
Result<GettyKeywordSettings> save_getty_keyword_settings(Services& services, const GettyKeywordSettings& settings);

MotionArraySettings normalize_motionarray_settings(MotionArraySettings settings);
Result<MotionArraySettings> load_motionarray_settings(Services& services);
// The same refusals as the Getty save, with a 32,000-character prompt limit.
Result<MotionArraySettings> save_motionarray_settings(Services& services, const MotionArraySettings& settings);

struct MotionArrayLimits {
  std::uint64_t keywords = 20;
  std::uint64_t title = 80;

  bool operator==(const MotionArrayLimits&) const = default;
};
// From the first stock definition named exactly "motionarray": the "<=" bounds its
// readiness rule sets on the keyword count and the title length, else its positive
// maxima, else 20 and 80.
Result<MotionArrayLimits> load_motionarray_limits(Services& services);

}  // namespace quillet::ai::gemini_settings
