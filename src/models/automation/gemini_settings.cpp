#include "models/automation/gemini_settings.h"

#include "models/automation/default_prompts.h"
#include "lib/json/record.h"
#include "models/automation/ai_transport.h"

namespace quillet {

std::string default_preferred_transport() { return std::string(ai_transport_name(AiTransport::api)); }
std::string default_gemini_model_flash() { return "flash"; }

GeminiAutomationSettings default_gemini_automation_settings() {
  GeminiAutomationSettings s;
  s.preferred_transport = default_preferred_transport();
  s.model = "gemini-flash-latest";
  s.thinking_level = "high";
  s.batch_size = 5;
  s.parallelism = 2;
  s.max_attempts = 3;
  s.browser_max_attempts = 3;
  s.local_max_attempts = 3;
  s.cache_limit_bytes = 10737418240ull;  // 10 GiB
  s.cache_retention_days = 30;
  s.photo_prompt = default_photo_prompt();
  s.video_prompt = default_video_prompt();
  s.browser_model = default_gemini_model_flash();
  s.browser_extended_thinking = true;
  s.browser_reasoning_level = "high";
  s.browser_temporary_chat = true;
  s.local_ai = default_local_ai_settings();
  return s;
}

void normalize_browser_reasoning(GeminiAutomationSettings& settings) {
  if (!settings.browser_reasoning_level)
    settings.browser_reasoning_level = settings.browser_extended_thinking ? "high" : "low";
  settings.browser_extended_thinking = *settings.browser_reasoning_level != "low";
}

}  // namespace quillet

// ----- JSON forms

namespace quillet {

// Counts are "usize", cache limits "u64". In the array form the two optional
// attempt counts are passed over when the array ends before them, so a short array
// is reported at the next required element; in practice an array holds at least
// the first twelve elements.
QUILLET_JSON_RECORD_DEFINE(GeminiAutomationSettings,
    field<&Self::preferred_transport>("preferredTransport").defaulted(),
    field<&Self::model>("model"),
    field<&Self::thinking_level>("thinkingLevel"),
    field<&Self::batch_size, json::Usize>("batchSize"),
    field<&Self::parallelism, json::Usize>("parallelism"),
    field<&Self::max_attempts, json::Usize>("maxAttempts"),
    field<&Self::browser_max_attempts, std::optional<json::Usize>>("browserMaxAttempts").defaulted(),
    field<&Self::local_max_attempts, std::optional<json::Usize>>("localMaxAttempts").defaulted(),
    field<&Self::cache_limit_bytes>("cacheLimitBytes"),
    field<&Self::cache_retention_days>("cacheRetentionDays"),
    field<&Self::photo_prompt>("photoPrompt"),
    field<&Self::video_prompt>("videoPrompt"),
    field<&Self::browser_model>("browserModel").defaulted(),
    field<&Self::browser_extended_thinking>("browserExtendedThinking").defaulted(),
    field<&Self::browser_reasoning_level>("browserReasoningLevel").defaulted(),
    field<&Self::browser_temporary_chat>("browserTemporaryChat").defaulted(),
    field<&Self::local_ai>("localAi").defaulted(),
    field<&Self::api_key_ids>("apiKeyIds").defaulted().omit_when_none(),
    field<&Self::api_key_order>("apiKeyOrder").defaulted(),
    field<&Self::browser_account_ids>("browserAccountIds").defaulted().omit_when_none(),
    field<&Self::local_ai_profiles>("localAiProfiles").defaulted().omit_when_empty());

QUILLET_JSON_RECORD_DEFINE_WITH(AiTaskProfile, record_options().named("Profile"),
    field<&Self::version>("version"),
    field<&Self::settings>("settings"));

Result<GeminiAutomationSettings> read_gemini_automation_settings(const json::Value& value) {
  return json::from_value<GeminiAutomationSettings>(value);
}

Result<GeminiAutomationSettings> parse_gemini_automation_settings_json(std::string_view text) {
  return json::from_text<GeminiAutomationSettings>(text);
}

std::string gemini_settings_to_json_string(const GeminiAutomationSettings& settings) {
  return json::to_json(settings);
}

Result<AiTaskProfile> parse_ai_task_profile_json(std::string_view text) {
  return json::from_text<AiTaskProfile>(text);
}

std::string serialize_ai_task_profile(const AiTaskProfile& profile) {
  return json::to_json(profile);
}

}  // namespace quillet
