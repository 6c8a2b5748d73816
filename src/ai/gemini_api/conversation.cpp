/*
 * Builds the messages of a Gemini conversation and runs one turn of it. The turn uploads the
 * medium, rebuilds the history as alternating user and model messages, asks the new question and
 * returns the grown list with the client and the uploaded file, so the caller can continue under
 * the same key.
 */
#include "ai/gemini_api/conversation.h"

namespace quillet::ai::gemini_api {

json::Value gemini_text_part(std::string_view text) { return json::Object{{"text", json::Value(text)}}; }

json::Value gemini_content(std::string_view role, json::Array parts) {
  return json::Object{{"role", json::Value(role)}, {"parts", std::move(parts)}};
}

// A null file gives a message of text alone; otherwise the file part comes before the text.
json::Value gemini_user_message(std::string_view text, const GeminiUploadedFile* file) {
  json::Array parts;
  if (file) {
    json::Value data = json::Object{{"mime_type", json::Value(file->mime_type)}, {"file_uri", json::Value(file->uri)}};
    parts.push_back(json::Object{{"file_data", std::move(data)}});
  }
  parts.push_back(gemini_text_part(text));
  return gemini_content("user", std::move(parts));
}

json::Value gemini_model_message(std::string_view text) {
  return gemini_content("model", json::Array{gemini_text_part(text)});
}

GeminiResult<GeminiConversation> send_conversation_turn(const GeminiEndpoint& endpoint, std::string_view api_key,
                                                        std::string_view model, std::string_view thinking_level,
                                                        const std::filesystem::path& media_path,
                                                        std::string_view display_name,
                                                        const std::vector<ConversationExchange>& history,
                                                        std::string_view prompt, const json::Value& response_schema,
                                                        std::stop_token cancel, std::stop_token exiting) {
  auto client = gemini_http_client(endpoint);
  if (!client) return client.take_error();
  auto uploaded = upload_gemini_proxy(*client, api_key, media_path, display_name, cancel);
  if (!uploaded) return uploaded.take_error();

  // The file goes with the first user message of the conversation, and only there.
  std::vector<json::Value> contents;
  // Two messages for each past exchange, plus the new question and its answer: three exchanges
  // need 8 places.
  contents.reserve(history.size() * 2 + 2);
  for (const auto& exchange : history) {
    contents.push_back(gemini_user_message(exchange.prompt, contents.empty() ? &*uploaded : nullptr));
    contents.push_back(gemini_model_message(exchange.answer));
  }
  // With no history the list is still empty here, so the new question is the first user message
  // and carries the file.
  contents.push_back(gemini_user_message(prompt, contents.empty() ? &*uploaded : nullptr));

  auto answer = generate_content(*client, api_key, model, thinking_level, contents, response_schema, cancel);
  if (!answer) {
    // The deletion runs under the exit token, not `cancel`: a cancelled run may be the very reason
    // generation failed, and its token would cut the clean-up too.
    send_gemini_file_delete(*client, api_key, uploaded->name, std::move(exiting));
    return answer.take_error();
  }
  // Appended only after success, so the returned list ends with a model message and the next user
  // message can follow directly.
  contents.push_back(gemini_model_message(answer->text));
  return GeminiConversation{std::string(api_key),   std::string(model),  std::string(thinking_level),
                            std::move(*uploaded),   std::move(contents), std::move(*client),
                            std::move(*answer)};
}

}  // namespace quillet::ai::gemini_api
