/*
 * Swaps stored metadata prompts that match an earlier built-in text for the current one, and loads
 * and stores the photo and video prompts as a pair. Loading asks the prompt library for its active
 * texts, while storing writes two separate rule settings.
 */
#include "ai/prompt_library/metadata_prompts.h"

#include <algorithm>

#include "ai/prompt_library/prompt_library.h"
#include "db/repository/definitions.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::ai::prompt_library {

namespace {

// The earlier texts have to match byte for byte after normalisation; none are on
// record, so stored texts stay as they are.
std::string upgraded_kind(const std::string& stored, const std::vector<std::string>& earlier,
                          std::string current) {
  // Both sides are normalised, so line endings and outer white space cannot hide a match.
  const std::string normalized = normalize_prompt_text(stored);
  const bool earlier_copy = std::any_of(earlier.begin(), earlier.end(), [&](const std::string& text) {
    return normalize_prompt_text(text) == normalized;
  });
  // Without a match the stored text comes back as it was, not in its normalised form.
  return earlier_copy ? std::move(current) : stored;
}

}  // namespace

const EarlierMetadataPrompts& earlier_builtin_metadata_prompts() {
  // Both lists are empty, so the one-argument upgrade returns its input.
  static const EarlierMetadataPrompts earlier;
  return earlier;
}

AutomationPrompts upgrade_default_metadata_prompts(const AutomationPrompts& stored) {
  return upgrade_default_metadata_prompts(stored, earlier_builtin_metadata_prompts());
}

AutomationPrompts upgrade_default_metadata_prompts(const AutomationPrompts& stored,
                                                   const EarlierMetadataPrompts& earlier) {
  AutomationPrompts current = default_metadata_prompts();
  return AutomationPrompts{upgraded_kind(stored.photo, earlier.photo, std::move(current.photo)),
                           upgraded_kind(stored.video, earlier.video, std::move(current.video))};
}

Result<AutomationPrompts> load_metadata_prompts(Services& services) {
  AutomationPrompts prompts;
  prompts.photo = QTRY(active_prompt_for_slot(services, "metadata.photo"));
  prompts.video = QTRY(active_prompt_for_slot(services, "metadata.video"));
  return prompts;
}

Result<AutomationPrompts> store_automation_prompts(Services& services, const AutomationPrompts& prompts) {
  // Both lengths are checked before the first write. They count Unicode scalars, not bytes: 20000
  // passes, 20001 does not.
  if (utf8_scalar_count(prompts.photo) > kMetadataPromptMaxChars ||
      utf8_scalar_count(prompts.video) > kMetadataPromptMaxChars)
    return fail_code_only(err::automationPromptInvalid);
  QTRY(db::upsert_rule_setting(services.catalog(), "automation_prompt_photo", prompts.photo));
  QTRY(db::upsert_rule_setting(services.catalog(), "automation_prompt_video", prompts.video));
  // The answer is the library's active texts; the settings written above feed the library only
  // while none has been stored yet.
  return load_metadata_prompts(services);
}

}  // namespace quillet::ai::prompt_library
