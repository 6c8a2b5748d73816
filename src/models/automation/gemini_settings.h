#pragma once
// GeminiAutomationSettings: how an AI metadata run talks to the AI (transport,
// model, batching, retries, cache limits, prompts, web-session options, local
// server and the API keys and web accounts it may use).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/automation/ai_transport.h"
#include "lib/result.h"
#include "models/automation/local_ai_settings.h"

namespace quillet {

namespace json {
class Value;
}

struct GeminiAutomationSettings {
  std::string preferred_transport{ai_transport_name(AiTransport::api)};
  std::string model;
  std::string thinking_level;
  uint64_t batch_size = 0;
  uint64_t parallelism = 0;
  uint64_t max_attempts = 0;
  std::optional<uint64_t> browser_max_attempts;
  std::optional<uint64_t> local_max_attempts;
  uint64_t cache_limit_bytes = 0;
  uint64_t cache_retention_days = 0;
  std::string photo_prompt;
  std::string video_prompt;
  std::string browser_model = "flash";
  bool browser_extended_thinking = true;
  std::optional<std::string> browser_reasoning_level;
  bool browser_temporary_chat = true;
  LocalAiSettings local_ai = default_local_ai_settings();
  std::optional<std::vector<std::string>> api_key_ids;
  std::vector<std::string> api_key_order;
  std::optional<std::vector<std::string>> browser_account_ids;
  LocalAiProfiles local_ai_profiles;

  bool operator==(const GeminiAutomationSettings&) const = default;
};
QUILLET_JSON_RECORD(GeminiAutomationSettings);

std::string default_preferred_transport();  // "api"
std::string default_gemini_model_flash();   // "flash"

// The settings used when nothing is stored: gemini-flash-latest, thinking "high",
// batches of 5, 2 in parallel, 3 attempts everywhere, a 10 GiB cache kept 30 days,
// the built-in photo and video prompts, web reasoning "high", the default local server.
GeminiAutomationSettings default_gemini_automation_settings();

// Brings the web-session reasoning options into agreement: a missing level follows
// the extended-thinking flag ("high" or "low"); then the flag is on exactly when the
// level is not "low".
void normalize_browser_reasoning(GeminiAutomationSettings& settings);

// The stored settings document of one AI task scope.
struct AiTaskProfile {
  uint32_t version = 1;
  GeminiAutomationSettings settings;

  bool operator==(const AiTaskProfile&) const = default;
};
QUILLET_JSON_RECORD(AiTaskProfile);

// IPC arguments and members of run requests (object or array form).
Result<GeminiAutomationSettings> read_gemini_automation_settings(const json::Value& value);
// Stored text (gemini_automation_settings_v2): one JSON value, white space after it.
Result<GeminiAutomationSettings> parse_gemini_automation_settings_json(std::string_view text);
// The compact text of IPC results and of stored settings: apiKeyIds and
// browserAccountIds are left out when none, localAiProfiles when empty.
std::string gemini_settings_to_json_string(const GeminiAutomationSettings& settings);

// The stored document of one AI task scope (ai_task_settings_v1:<scope>), compact.
Result<AiTaskProfile> parse_ai_task_profile_json(std::string_view text);
std::string serialize_ai_task_profile(const AiTaskProfile& profile);

}  // namespace quillet
