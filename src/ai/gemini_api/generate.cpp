/*
 * Builds one JSON request, sends it and reduces the reply to answer text and two token counts.
 * generate_content drives the exchange: generate_content_body writes the request,
 * collect_answer_text gathers the text, and token_count reads the usage numbers. The readers treat
 * absent members as empty text or zero, so an oddly shaped reply ends either in the blank-answer
 * error or in an answer with zero counts. The text is not parsed here, so callers must check it
 * themselves.
 */
#include "ai/gemini_api/generate.h"

#include "ai/gemini_api/answer_schema.h"
#include "lib/json/write.h"
#include "lib/text.h"

namespace quillet::ai::gemini_api {
namespace {

// Accepts a null `usage`, so a reply without usage data gives 0, as does a count that is missing
// or not an unsigned 64-bit integer. A 0 can therefore mean "not reported".
uint64_t token_count(const json::Value* usage, std::string_view member) {
  const json::Value* count = usage ? usage->find(member) : nullptr;
  return count && count->is_u64() ? count->as_u64() : 0;
}

}  // namespace

std::string generate_content_body(std::string_view model, std::string_view thinking_level,
                                  const std::vector<json::Value>& contents, const json::Value& response_schema,
                                  std::optional<std::string_view> system_instruction) {
  json::Writer w(json::Writer::Style::Compact, 1024);
  w.begin_object();
  w.key("contents");
  w.begin_array();
  for (const auto& content : contents) w.value(content);
  w.end_array();
  w.key("generationConfig");
  w.begin_object();
  w.key("responseMimeType");
  w.string_value("application/json");
  w.key("responseSchema");
  w.value(response_schema);
  // Has to be written before generationConfig is closed below, as it is a member of that object.
  // When the model and level give no configuration, the key is left out rather than sent as null.
  if (auto thinking = gemini_thinking_config(model, thinking_level)) {
    w.key("thinkingConfig");
    w.value(*thinking);
  }
  w.end_object();
  if (system_instruction) {
    // The test is made after trimming: " \n" leaves out the whole member, while " Be brief. " is
    // sent as "Be brief.".
    const std::string instruction = trim_unicode_whitespace(*system_instruction);
    if (!instruction.empty()) {
      w.key("systemInstruction");
      w.begin_object();
      w.key("parts");
      w.begin_array();
      w.begin_object();
      w.key("text");
      w.string_value(instruction);
      w.end_object();
      w.end_array();
      w.end_object();
    }
  }
  w.end_object();
  return w.take();
}

// Candidates after the first are ignored, and parts without a text string are skipped. Two parts
// holding {"a": and 1} join to {"a":1}, so a separator between them could damage JSON that was
// split across parts. An absent or wrongly typed level gives the empty text, not an error.
std::string collect_answer_text(const json::Value& reply) {
  std::string text;
  const json::Value* candidates = reply.find("candidates");
  if (!candidates || !candidates->is_array() || candidates->as_array().empty()) return text;
  const json::Value* content = candidates->as_array().front().find("content");
  const json::Value* parts = content ? content->find("parts") : nullptr;
  if (!parts || !parts->is_array()) return text;
  for (const auto& part : parts->as_array())
    if (const json::Value* t = part.find("text"); t && t->is_string()) text += t->as_string();
  return text;
}

GeminiResult<GeminiAnswer> generate_content(const http::Client& client, std::string_view api_key,
                                            std::string_view model, std::string_view thinking_level,
                                            const std::vector<json::Value>& contents,
                                            const json::Value& response_schema, std::stop_token cancel,
                                            std::optional<std::string_view> system_instruction) {
  // The prefix is stripped because the path already contains "models/"; an id given with or
  // without it leads to the same URL.
  http::Request request = gemini_request(
      "POST", gemini_api_url({"/v1beta/models/", strip_models_prefix(model), ":generateContent"}), api_key);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = generate_content_body(model, thinking_level, contents, response_schema, system_instruction);
  auto reply = gemini_send(client, std::move(request), cancel);
  if (!reply) return reply.take_error();
  auto body = gemini_read_body(*reply, std::move(cancel));
  if (!body) return body.take_error();
  GeminiAnswer answer;
  answer.text = collect_answer_text(*body);
  // Trims only for the test and leaves the stored text untouched. A reply without candidates or
  // text parts ends here too.
  if (trim_unicode_whitespace(answer.text).empty()) return gemini_error("Gemini returned an empty answer.");
  const json::Value* usage = body->find("usageMetadata");
  answer.prompt_tokens = token_count(usage, "promptTokenCount");
  answer.candidate_tokens = token_count(usage, "candidatesTokenCount");
  return answer;
}

}  // namespace quillet::ai::gemini_api
