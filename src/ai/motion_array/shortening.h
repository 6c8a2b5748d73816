#pragma once
// Metadata shortening: the two prompts (the prompt library's active texts, saved
// through the older settings record), the check of the user's limits, and the
// preview of the one request a file would produce.

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/result.h"
#include "models/automation/keyword_settings.h"

namespace quillet {
class Services;
}

namespace quillet::ai::motion_array {

inline constexpr std::string_view kShorteningPromptsKey = "metadata_shortening_prompts_v1";
inline constexpr std::size_t kShorteningPromptMaxChars = 32000;
inline constexpr std::uint64_t kTitleLimitMax = 10000;
inline constexpr std::uint64_t kKeywordLimitMax = 1000;
// What a limit that is not given counts as.
inline constexpr std::uint64_t kNoLimit = 1000000000;
inline constexpr std::string_view kInvalidShorteningLimits = "Invalid shortening limits";

// At least one limit, a title limit in 1..=10,000, a keyword limit in 1..=1,000.
bool shortening_limits_valid(const MetadataShorteningOptions& options);

// "quillet:automationPromptInvalid" for a text over 32,000 characters (the keyword
// prompt checked first); otherwise CR LF made LF, trimmed, a blank text the
// built-in one.
Result<MetadataShorteningPrompts> normalize_shortening_prompts(const MetadataShorteningPrompts& prompts);
Result<MetadataShorteningPrompts> get_metadata_shortening_prompts(Services& services);
// Stores the normalised prompts and answers them; nothing is written on a refusal.
Result<MetadataShorteningPrompts> save_metadata_shortening_prompts(Services& services,
                                                                   const MetadataShorteningPrompts& prompts);

// The request a shortening run would send for the request's file: a keyword
// selection when it has more keywords than the limit, else a title shortening when
// its title is longer; nothing when it fits. Nothing is sent or written.
Result<std::optional<MetadataShorteningPromptPreview>> build_shortening_prompt_preview(
    Services& services, const MetadataShorteningPreviewRequest& request);

}  // namespace quillet::ai::motion_array
