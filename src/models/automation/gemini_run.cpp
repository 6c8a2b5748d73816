#include "models/automation/gemini_run.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(GeminiRunRequest,
    field<&Self::asset_ids>("assetIds"),
    field<&Self::transport>("transport").defaulted(),
    field<&Self::ai_settings>("aiSettings").defaulted());

QUILLET_JSON_RECORD_DEFINE(GeminiRun,
    field<&Self::ai_settings>("aiSettings"),
    field<&Self::job>("job"),
    field<&Self::events>("events"),
    field<&Self::input_tokens>("inputTokens"),
    field<&Self::output_tokens>("outputTokens"));

std::string gemini_run_to_json(const GeminiRun& run) { return json::to_json(run); }

}  // namespace quillet
