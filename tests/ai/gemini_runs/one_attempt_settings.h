#pragma once
// The settings of a Gemini run over the loopback fakes: one attempt on every
// transport and one batch at a time, so that each answer a test holds or refuses is
// asked for exactly once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/codec.h"
#include "models/automation/gemini_settings.h"

namespace quillet::test {

// `local_base`: the fake local server's base address (its "/v1" is added).
inline std::string one_attempt_run_settings(std::string_view transport, std::uint64_t batch_size,
                                            const std::string& local_base, std::vector<std::string> api_key_ids,
                                            std::vector<std::string> browser_account_ids = {}) {
  GeminiAutomationSettings s = default_gemini_automation_settings();
  s.preferred_transport = std::string(transport);
  s.batch_size = batch_size;
  s.parallelism = 1;
  s.max_attempts = 1;
  s.browser_max_attempts = 1;
  s.local_max_attempts = 1;
  s.local_ai.provider = "ollama";
  s.local_ai.base_url = local_base + "/v1";
  s.local_ai.model = "vision-model";
  s.api_key_ids = std::move(api_key_ids);
  s.browser_account_ids = std::move(browser_account_ids);
  return json::to_json(s);
}

}  // namespace quillet::test
