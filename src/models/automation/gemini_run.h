#pragma once
// The AI metadata run as the run commands take and answer it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/automation/ai_transport.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/jobs.h"

namespace quillet {

// The argument `request` of start_gemini_run; an array gives the members in this
// order, the last two optional.
struct GeminiRunRequest {
  std::vector<std::string> asset_ids;
  std::string transport{ai_transport_name(AiTransport::api)};
  std::optional<GeminiAutomationSettings> ai_settings;

  bool operator==(const GeminiRunRequest&) const = default;
};
QUILLET_JSON_RECORD(GeminiRunRequest);

struct GeminiRun {
  std::optional<GeminiAutomationSettings> ai_settings;
  AutomationJob job;
  std::vector<AutomationEvent> events;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  bool operator==(const GeminiRun&) const = default;
};
QUILLET_JSON_RECORD(GeminiRun);

std::string gemini_run_to_json(const GeminiRun& run);

}  // namespace quillet
