#pragma once
// One pass over the usable keys, shared by the one-shot and the conversation
// dispatchers: skip cooling and busy keys, hold the chosen key's gate for one
// attempt, and record the outcome on the key's row. A rate-limited key cools down,
// a rejected one becomes invalid, and both hand over to the next key; a server or
// transport failure ends the pass for a retry (at most twice per call).

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/gemini_api/generate.h"
#include "ai/gemini_dispatch/key_pool.h"

namespace quillet::ai::gemini_dispatch {

struct GeminiKeyPassEnd {
  enum Kind { answered, failed, retry, exhausted } kind = exhausted;
  gemini_api::GeminiAnswer answer;  // answered
  std::string error;    // failed: the text the call ends with
  size_t cooling = 0;   // keys skipped for an unexpired cooldown
};

struct GeminiKeyPass {
  using Attempt =
      std::function<gemini_api::GeminiResult<gemini_api::GeminiAnswer>(const GeminiApiKey& key, const std::string& api_key)>;
  GeminiKeyPass(GeminiKeyPool& pool, const std::vector<GeminiApiKey>& keys, uint64_t offset, std::stop_token cancel,
                int& retries, const std::function<void(std::string)>& notice, std::string_view rate_limited_note,
                Attempt attempt)
      : pool(pool),
        keys(keys),
        offset(offset),
        cancel(std::move(cancel)),
        retries(retries),
        notice(notice),
        rate_limited_note(rate_limited_note),
        attempt(std::move(attempt)) {}

  GeminiKeyPool& pool;
  const std::vector<GeminiApiKey>& keys;  // not empty
  uint64_t offset;
  std::stop_token cancel;
  int& retries;  // of the whole call
  const std::function<void(std::string)>& notice;
  // Follows the label in the note about a rate-limited key.
  std::string_view rate_limited_note;
  // One attempt on the chosen key, run while its gate is held.
  Attempt attempt;
};

GeminiKeyPassEnd run_gemini_key_pass(const GeminiKeyPass& pass);

// The pause after a pass without an answer: 5 s per retry used after a retry, 5 s
// when every key was cooling, else 250 ms.
std::chrono::milliseconds gemini_pass_pause(const GeminiKeyPassEnd& end, size_t key_count, int retries);

// The text of a call that lost to its cancellation.
std::string gemini_dispatch_cancelled();

}  // namespace quillet::ai::gemini_dispatch
