#pragma once
// The answer of a local AI chat request and its one validation: whichever form the
// server replied in, the reply is turned into a completion in the OpenAI-compatible
// shape and checked here. An answer is the model's message, trimmed, with one
// enclosing ``` or ```json fence removed, and always one JSON document.
//
// Failures are coded: "localAiResponseIncomplete" when the model did not finish
// ("finish_reason" other than "stop", a refusal, output cut at the token limit),
// "localAiResponseInvalid" when what it gave is not a JSON answer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::ai::local_ai_stream {

struct LocalAiAnswer {
  std::string text;
  // 0 when the server reported none, or a value that is not a non-negative integer.
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;

  bool operator==(const LocalAiAnswer&) const = default;
};

// The largest reply body read from a local server; one byte more is refused.
inline constexpr size_t kLocalAiMaxReplyBytes = 4194304;
// Error texts taken from a reply are cut to this many characters.
inline constexpr size_t kLocalAiMaxErrorChars = 1000;
// The output token limit every request asks for; an LM Studio result that used all
// of it was cut off.
inline constexpr uint64_t kLocalAiMaxOutputTokens = 8192;

// The completion every reply form is turned into:
// {"choices":[{"finish_reason":…,"message":{"content":…}}],"usage":…}.
json::Value local_ai_completion(json::Value finish_reason, std::string content, json::Value usage);
// {"prompt_tokens":…,"completion_tokens":…}.
json::Value local_ai_usage(json::Value prompt_tokens, json::Value completion_tokens);

// {"choices":[{"finish_reason","message":{"content","refusal"}}],"usage":{...}}.
Result<LocalAiAnswer> local_ai_answer_from_completion(const json::Value& completion);

// An LM Studio native chat result ({"output":[...],"stats":{...}}), the end event's
// or a whole reply: the "message" outputs joined, checked as a completion.
Result<LocalAiAnswer> lmstudio_native_answer(const json::Value& result);

}  // namespace quillet::ai::local_ai_stream
