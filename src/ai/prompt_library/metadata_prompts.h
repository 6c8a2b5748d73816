#pragma once
// The photo and video metadata prompts: the two-prompt form that reads the prompt
// library's active texts and stores the earlier prompt settings, and the upgrade of
// stored copies of earlier built-in prompts to the current ones.

#include <string>
#include <vector>

#include "lib/result.h"
#include "models/automation/prompts.h"

namespace quillet {
class Services;
}

namespace quillet::ai::prompt_library {

inline constexpr std::size_t kMetadataPromptMaxChars = 20000;

// Built-in metadata prompts of earlier versions, per kind.
struct EarlierMetadataPrompts {
  std::vector<std::string> photo;
  std::vector<std::string> video;
};
// The texts earlier versions shipped; a stored copy of one of them is the user's
// untouched default, not their own text.
const EarlierMetadataPrompts& earlier_builtin_metadata_prompts();

// Per kind: a text that equals one of the earlier built-in texts once CR LF is made
// LF and outer white space is trimmed becomes the current built-in text; any other
// text comes back unchanged.
AutomationPrompts upgrade_default_metadata_prompts(const AutomationPrompts& stored);
AutomationPrompts upgrade_default_metadata_prompts(const AutomationPrompts& stored,
                                                   const EarlierMetadataPrompts& earlier);

// The active texts of the slots "metadata.photo" and "metadata.video".
Result<AutomationPrompts> load_metadata_prompts(Services& services);
// Writes the texts unchanged to the earlier prompt settings (photo first) and answers
// load_metadata_prompts; "quillet:automationPromptInvalid" when either is over
// 20,000 characters, with nothing stored.
Result<AutomationPrompts> store_automation_prompts(Services& services, const AutomationPrompts& prompts);

}  // namespace quillet::ai::prompt_library
