#include "ai/gemini_dispatch/request_shapes.h"

#include <system_error>
#include <utility>

#include "ai/gemini_api/conversation.h"
#include "ai/gemini_api/files.h"
#include "lib/base64.h"
#include "lib/errors.h"
#include "lib/read_file.h"

namespace quillet::ai::gemini_dispatch {

using gemini_api::gemini_content;
using gemini_api::gemini_error;
using gemini_api::gemini_http_client;
using gemini_api::gemini_text_part;
using gemini_api::gemini_user_message;
using gemini_api::GeminiAnswer;
using gemini_api::GeminiEndpoint;
using gemini_api::GeminiResult;
using gemini_api::generate_content;
using gemini_api::send_gemini_file_delete;
using gemini_api::upload_gemini_proxy;

GeminiResult<GeminiAnswer> generate_from_text(const GeminiEndpoint& endpoint, std::string_view api_key,
                                              std::string_view model, std::string_view thinking_level,
                                              std::string_view prompt, const json::Value& response_schema,
                                              std::stop_token cancel) {
  auto client = gemini_http_client(endpoint);
  if (!client) return client.take_error();
  const std::vector<json::Value> contents{gemini_user_message(prompt, nullptr)};
  return generate_content(*client, api_key, model, thinking_level, contents, response_schema, std::move(cancel));
}

GeminiResult<GeminiAnswer> generate_from_inline_images(const GeminiEndpoint& endpoint, std::string_view api_key,
                                                       std::string_view model, std::string_view thinking_level,
                                                       const GeminiInlineImages& images, std::string_view prompt,
                                                       const json::Value& response_schema, std::stop_token cancel) {
  if (images.empty() || images.size() > kMaxInlineImages) return gemini_error(kInlineImagesInvalid);
  uint64_t total = 0;
  json::Array parts;
  for (const auto& image : images) {
    if (cancel.stop_requested()) return gemini_error(err::automation_preparation_cancelled.text());
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(image.path, ec);
    if (ec || size == 0 || size > kMaxInlineImageBytes - total) return gemini_error(kInlineImageFailed);
    // One byte beyond what the budget allows is enough to see that a file grew past it.
    std::string bytes;
    if (read_file_prefix(image.path, static_cast<size_t>(kMaxInlineImageBytes - total) + 1, bytes) != 0)
      return gemini_error(kInlineImageFailed);
    total += bytes.size();
    if (bytes.empty() || total > kMaxInlineImageBytes) return gemini_error(kInlineImageFailed);
    parts.push_back(gemini_text_part("Media identity: " + image.identity));
    json::Value data =
        json::Object{{"mimeType", json::Value("image/jpeg")}, {"data", json::Value(base64_encode(bytes))}};
    parts.push_back(json::Object{{"inlineData", std::move(data)}});
  }
  parts.push_back(gemini_text_part(prompt));
  auto client = gemini_http_client(endpoint);
  if (!client) return client.take_error();
  const std::vector<json::Value> contents{gemini_content("user", std::move(parts))};
  return generate_content(*client, api_key, model, thinking_level, contents, response_schema, std::move(cancel));
}

GeminiResult<GeminiAnswer> generate_from_uploaded_file(const GeminiEndpoint& endpoint, std::string_view api_key,
                                                       std::string_view model, std::string_view thinking_level,
                                                       const std::filesystem::path& path,
                                                       std::string_view display_name, std::string_view prompt,
                                                       std::optional<std::string_view> system_instruction,
                                                       const json::Value& response_schema, std::stop_token cancel,
                                                       std::stop_token exiting) {
  auto client = gemini_http_client(endpoint);
  if (!client) return client.take_error();
  auto uploaded = upload_gemini_proxy(*client, api_key, path, display_name, cancel);
  if (!uploaded) return uploaded.take_error();
  const std::vector<json::Value> contents{gemini_user_message(prompt, &*uploaded)};
  auto answer = generate_content(*client, api_key, model, thinking_level, contents, response_schema,
                                 std::move(cancel), system_instruction);
  send_gemini_file_delete(*client, api_key, uploaded->name, std::move(exiting));
  return answer;
}

}  // namespace quillet::ai::gemini_dispatch
