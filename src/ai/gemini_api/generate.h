#pragma once
// One generateContent request: the caller's contents, a JSON answer that follows
// the caller's response schema, the thinking configuration of the model family,
// and the answer text (unparsed) with its token counts.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gemini_api/client.h"
#include "lib/json/value.h"

namespace quillet::ai::gemini_api {

struct GeminiAnswer {
  std::string text;  // exactly as received, not trimmed
  uint64_t prompt_tokens = 0;
  uint64_t candidate_tokens = 0;
};

// The request body: `contents` (unchanged), `generationConfig` (responseMimeType,
// responseSchema, and thinkingConfig when the model and level give one), and
// `systemInstruction` only for an instruction that is not blank (sent trimmed).
std::string generate_content_body(std::string_view model, std::string_view thinking_level,
                                  const std::vector<json::Value>& contents, const json::Value& response_schema,
                                  std::optional<std::string_view> system_instruction);

// The `text` strings of the first candidate's parts, joined without separator.
std::string collect_answer_text(const json::Value& reply);

// POST /v1beta/models/<model>:generateContent, the send and the reply's body
// raced against `cancel`.
// A blank answer fails with "Gemini returned an empty answer.".
GeminiResult<GeminiAnswer> generate_content(const http::Client& client, std::string_view api_key,
                                            std::string_view model, std::string_view thinking_level,
                                            const std::vector<json::Value>& contents,
                                            const json::Value& response_schema, std::stop_token cancel,
                                            std::optional<std::string_view> system_instruction = std::nullopt);

}  // namespace quillet::ai::gemini_api
