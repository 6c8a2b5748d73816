#pragma once
// Opening a conversation about a medium under one key, or replaying an earlier
// one under another: the medium is uploaded, the history rebuilt as `contents`
// with the file attached to the first user message, the newest question asked,
// and everything needed to go on with the same key handed back.

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gemini_api/client.h"
#include "ai/gemini_api/files.h"
#include "ai/gemini_api/generate.h"
#include "lib/json/value.h"

namespace quillet::ai::gemini_api {

struct ConversationExchange {
  std::string prompt;
  std::string answer;
};

struct GeminiConversation {
  std::string api_key;
  std::string model;
  std::string thinking_level;
  // Still on the service: the caller deletes it when the conversation ends.
  GeminiUploadedFile uploaded_file;
  // Every message sent, then the model message holding the new answer.
  std::vector<json::Value> contents;
  http::Client client;
  GeminiAnswer answer;
};

// {"text": text} and {"role": role, "parts": parts}, the pieces of every request's
// contents.
json::Value gemini_text_part(std::string_view text);
json::Value gemini_content(std::string_view role, json::Array parts);

// {"role":"user","parts":[{"file_data":{...}},{"text":...}]} or without the file
// part; {"role":"model","parts":[{"text":...}]}.
json::Value gemini_user_message(std::string_view text, const GeminiUploadedFile* file);
json::Value gemini_model_message(std::string_view text);

// One attempt of each request, no retries. When generation fails after the
// upload, the uploaded file is deleted (best effort, 10 s, cut only by `exiting`)
// before the generation error is returned.
GeminiResult<GeminiConversation> send_conversation_turn(const GeminiEndpoint& endpoint, std::string_view api_key,
                                                        std::string_view model, std::string_view thinking_level,
                                                        const std::filesystem::path& media_path,
                                                        std::string_view display_name,
                                                        const std::vector<ConversationExchange>& history,
                                                        std::string_view prompt, const json::Value& response_schema,
                                                        std::stop_token cancel, std::stop_token exiting);

}  // namespace quillet::ai::gemini_api
