#include "models/automation/gemini_settings.h"

#include "models/automation/default_prompts.h"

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
