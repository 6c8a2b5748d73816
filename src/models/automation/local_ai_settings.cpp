#include "models/automation/local_ai_settings.h"

namespace quillet {

LocalAiSettings default_local_ai_settings() {
  LocalAiSettings s;
  s.provider = "ollama";
  s.baseUrl = "http://localhost:11434/v1";
  s.model = "";
  s.parallelism = 1;
  s.reasoningEffort = "auto";
  return s;
}

}  // namespace quillet
