#include "models/automation/gemini_settings.h"

#include "models/automation/default_prompts.h"
#include "lib/json/record.h"

namespace quillet {

std::string default_preferred_transport() { return "api"; }
std::string default_gemini_model_flash() { return "flash"; }

GeminiAutomationSettings default_gemini_automation_settings() {
  GeminiAutomationSettings s;
  s.preferredTransport = default_preferred_transport();
  s.model = "gemini-flash-latest";
  s.thinkingLevel = "high";
  s.batchSize = 5;
  s.parallelism = 2;
  s.maxAttempts = 3;
  s.browserMaxAttempts = 3;
  s.localMaxAttempts = 3;
  s.cacheLimitBytes = 10737418240ull;  // 10 GiB
  s.cacheRetentionDays = 30;
  s.photoPrompt = default_photo_prompt();
  s.videoPrompt = default_video_prompt();
  s.browserModel = default_gemini_model_flash();
  s.browserExtendedThinking = true;
  s.browserReasoningLevel = "high";
  s.browserTemporaryChat = true;
  s.localAi = default_local_ai_settings();
  return s;
}

void normalize_browser_reasoning(GeminiAutomationSettings& settings) {
  if (!settings.browserReasoningLevel)
    settings.browserReasoningLevel = settings.browserExtendedThinking ? "high" : "low";
  settings.browserExtendedThinking = *settings.browserReasoningLevel != "low";
}

}  // namespace quillet

// ----- JSON forms

namespace quillet {

// Counts are "usize", cache limits "u64". In the array form the two optional
// attempt counts are passed over when the array ends before them, so a short array
// is reported at the next required element; in practice an array holds at least
// the first twelve elements.
QUILLET_JSON_RECORD_DEFINE(GeminiAutomationSettings,
    field<&Self::preferredTransport>("preferredTransport").defaulted(),
    field<&Self::model>("model"),
    field<&Self::thinkingLevel>("thinkingLevel"),
    field<&Self::batchSize, json::Usize>("batchSize"),
    field<&Self::parallelism, json::Usize>("parallelism"),
    field<&Self::maxAttempts, json::Usize>("maxAttempts"),
    field<&Self::browserMaxAttempts, std::optional<json::Usize>>("browserMaxAttempts").defaulted(),
    field<&Self::localMaxAttempts, std::optional<json::Usize>>("localMaxAttempts").defaulted(),
    field<&Self::cacheLimitBytes>("cacheLimitBytes"),
    field<&Self::cacheRetentionDays>("cacheRetentionDays"),
    field<&Self::photoPrompt>("photoPrompt"),
    field<&Self::videoPrompt>("videoPrompt"),
    field<&Self::browserModel>("browserModel").defaulted(),
    field<&Self::browserExtendedThinking>("browserExtendedThinking").defaulted(),
    field<&Self::browserReasoningLevel>("browserReasoningLevel").defaulted(),
    field<&Self::browserTemporaryChat>("browserTemporaryChat").defaulted(),
    field<&Self::localAi>("localAi").defaulted(),
    field<&Self::apiKeyIds>("apiKeyIds").defaulted().omit_when_none(),
    field<&Self::apiKeyOrder>("apiKeyOrder").defaulted(),
    field<&Self::browserAccountIds>("browserAccountIds").defaulted().omit_when_none(),
    field<&Self::localAiProfiles>("localAiProfiles").defaulted().omit_when_empty());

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
