/*
 * Turns the one stored JSON record of the AI metadata settings into values a run can use, and
 * back. Loading starts from the defaults, takes over a readable record, repairs the fields that
 * fail their test and puts the prompt library's texts on top. Saving is stricter: a field that
 * fails refuses the whole record. After its two writes a save loads again, so it answers what a
 * later load would. Both paths test against the same ranges, which therefore have to change
 * together.
 */
#include "ai/gemini_settings/automation_settings.h"

#include <array>
#include <algorithm>
#include <optional>
#include <utility>

#include "ai/gemini_api/client.h"
#include "ai/gemini_api/models.h"
#include "ai/local_ai/settings.h"
#include "ai/prompt_library/metadata_prompts.h"
#include "ai/prompt_library/prompt_library.h"
#include "db/repository/definitions.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "services/services.h"
#include "models/automation/ai_transport.h"
#include "models/automation/default_prompts.h"

namespace quillet::ai::gemini_settings {

namespace {


constexpr std::array<std::string_view, 6> kSettingsThinkingLevels = {"auto", "minimal", "low", "medium", "high", "xhigh"};
constexpr std::array<std::string_view, 3> kBrowserReasoningLevels = {"low", "medium", "high"};
constexpr std::array<std::string_view, 2> kBrowserModels = {"pro", "flash"};

constexpr uint64_t kSettingsMinCacheBytes = 268435456ull;      // 256 MiB
constexpr uint64_t kSettingsMaxCacheBytes = 1099511627776ull;  // 1 TiB
constexpr uint64_t kSettingsMaxAttempts = 5;

// The match is exact and case-sensitive: "high" is found in a list that holds it, "High" is not.
template <std::size_t N>
bool settings_one_of(const std::array<std::string_view, N>& accepted, std::string_view value) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

bool settings_within(uint64_t value, uint64_t low, uint64_t high) { return value >= low && value <= high; }

// Trimmed, without any leading "models/".
std::string settings_model_id(std::string_view model) {
  // The blanks go first, since they would hide the prefix: " models/abc " becomes "abc".
  return std::string(gemini_api::strip_models_prefix(trim_unicode_whitespace(model)));
}

// Each field outside its accepted values takes its repair value.
void repair_gemini_settings(GeminiAutomationSettings& s) {
  const GeminiAutomationSettings defaults = default_gemini_automation_settings();
  if (!parse_ai_transport(s.preferred_transport)) s.preferred_transport = defaults.preferred_transport;
  // Cleaned before the test, so the test sees the same form that is kept.
  s.model = settings_model_id(s.model);
  if (!gemini_api::is_gemini_model_id(s.model)) s.model = defaults.model;
  if (!settings_within(s.batch_size, 1, 10)) s.batch_size = defaults.batch_size;
  if (!settings_within(s.parallelism, 1, 16)) s.parallelism = defaults.parallelism;
  if (!settings_within(s.max_attempts, 1, kSettingsMaxAttempts)) s.max_attempts = defaults.max_attempts;
  // Needs max_attempts already repaired, because an absent count inherits it. A count that is
  // present is clamped instead of reset: a stored 9 becomes 5 and a stored 0 becomes 1, whereas a
  // max_attempts of 9 falls back to its default.
  for (auto* attempts : {&s.browser_max_attempts, &s.local_max_attempts})
    *attempts = std::clamp<uint64_t>(attempts->value_or(s.max_attempts), 1, kSettingsMaxAttempts);
  s.local_ai.parallelism = 1;
  if (!settings_within(s.cache_limit_bytes, kSettingsMinCacheBytes, kSettingsMaxCacheBytes)) s.cache_limit_bytes = defaults.cache_limit_bytes;
  if (!settings_within(s.cache_retention_days, 1, 365)) s.cache_retention_days = defaults.cache_retention_days;
  if (!settings_one_of(kSettingsThinkingLevels, s.thinking_level)) s.thinking_level = "auto";
  s.browser_model = default_gemini_model_flash();
  // An unknown level is dropped here, while validation refuses it; the normalising call that
  // follows then sees an accepted level or none.
  if (s.browser_reasoning_level && !settings_one_of(kBrowserReasoningLevels, *s.browser_reasoning_level))
    s.browser_reasoning_level.reset();
  normalize_browser_reasoning(s);
}

}  // namespace

Result<GeminiAutomationSettings> load_gemini_automation_settings(Services& services) {
  // Runs use the prompt library's active texts, so the settings show those.
  AutomationPrompts prompts = QTRY(prompt_library::load_metadata_prompts(services));
  // A failed catalog read goes back to the caller; a missing record is no failure and leaves the
  // defaults in place.
  const std::optional<std::string> stored = QTRY(db::load_rule_setting(services.catalog(), kGeminiSettingsKey));
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  if (stored) {
    // A record that cannot be read is replaced by the defaults, not reported: the
    // user can always reach the settings screen to store a good one.
    if (auto parsed = parse_gemini_automation_settings_json(*stored)) settings = std::move(*parsed);
  }
  repair_gemini_settings(settings);
  // Set last, because a parsed record replaces the whole object and would bring its own prompt
  // copies with it.
  settings.photo_prompt = std::move(prompts.photo);
  settings.video_prompt = std::move(prompts.video);
  return settings;
}

Result<GeminiAutomationSettings> validate_gemini_automation_settings(GeminiAutomationSettings s) {
  s.model = settings_model_id(s.model);
  // Absent counts are filled before the range test, which dereferences both. They copy
  // max_attempts as sent, so a value of 7 is not corrected on the way and the settings are
  // refused.
  if (!s.browser_max_attempts) s.browser_max_attempts = s.max_attempts;
  if (!s.local_max_attempts) s.local_max_attempts = s.max_attempts;
  s.local_ai = QTRY(local_ai::normalize_local_ai_settings(s.local_ai, false));
  if (s.browser_reasoning_level && !settings_one_of(kBrowserReasoningLevels, *s.browser_reasoning_level))
    return fail_bare(err::automation_invalid_settings);
  normalize_browser_reasoning(s);
  const bool valid = parse_ai_transport(s.preferred_transport) && gemini_api::is_gemini_model_id(s.model) &&
                     settings_within(s.batch_size, 1, 10) && settings_within(s.parallelism, 1, 16) &&
                     settings_within(s.max_attempts, 1, kSettingsMaxAttempts) && settings_within(*s.browser_max_attempts, 1, kSettingsMaxAttempts) &&
                     settings_within(*s.local_max_attempts, 1, kSettingsMaxAttempts) &&
                     settings_within(s.cache_limit_bytes, kSettingsMinCacheBytes, kSettingsMaxCacheBytes) &&
                     settings_within(s.cache_retention_days, 1, 365) && settings_one_of(kSettingsThinkingLevels, s.thinking_level) &&
                     settings_one_of(kBrowserModels, s.browser_model);
  if (!valid) return fail_bare(err::automation_invalid_settings);
  // The test above accepts either browser model by name, but the result carries the default flash
  // model whichever was sent, as a load does.
  s.browser_model = default_gemini_model_flash();
  return s;
}

Result<GeminiAutomationSettings> store_gemini_automation_settings(Services& services,
                                                                  const GeminiAutomationSettings& settings) {
  GeminiAutomationSettings valid = QTRY(validate_gemini_automation_settings(settings));
  // The prompts go first: when the library refuses one, the function returns here and the settings
  // record stays as it was.
  QTRY(prompt_library::store_automation_prompts(services, AutomationPrompts{valid.photo_prompt, valid.video_prompt}));
  QTRY(db::upsert_rule_setting(services.catalog(), kGeminiSettingsKey, gemini_settings_to_json_string(valid)));
  return load_gemini_automation_settings(services);
}

std::vector<std::string> enabled_api_key_ids(const std::vector<GeminiApiKey>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows)
    if (row.enabled) ids.push_back(row.id);
  return ids;
}

}  // namespace quillet::ai::gemini_settings
