#include "models/automation/local_ai_settings.h"

#include "lib/json/record.h"

namespace quillet {

LocalAiSettings default_local_ai_settings() {
  LocalAiSettings s;
  s.provider = "ollama";
  s.base_url = "http://localhost:11434/v1";
  s.model = "";
  s.parallelism = 1;
  s.reasoning_effort = "auto";
  return s;
}

}  // namespace quillet

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(LocalAiSettings,
    field<&Self::provider>("provider"),
    field<&Self::base_url>("baseUrl"),
    field<&Self::model>("model"),
    field<&Self::parallelism, json::Usize>("parallelism"),
    field<&Self::reasoning_effort>("reasoningEffort").defaulted());

Result<LocalAiSettings> read_local_ai_settings(const json::Value& value) {
  return json::from_value<LocalAiSettings>(value);
}

Result<LocalAiProfiles> read_local_ai_profiles(const json::Value& value) {
  return json::from_value<LocalAiProfiles>(value);
}

}  // namespace quillet
