#include "ai/local_ai/chat.h"

#include <utility>

#include "lib/errors.h"
#include "lib/json/write.h"
#include "ai/local_ai/settings.h"
#include "ai/local_ai_stream/response.h"

namespace quillet::ai::local_ai {

using local_ai_stream::kLocalAiMaxOutputTokens;
using local_ai_stream::local_ai_stream_response;
using local_ai_stream::LocalAiAnswer;
using local_ai_stream::LocalAiRequestProgress;
using local_ai_stream::report_local_ai_request_progress;
using local_ai_stream::start_local_ai_request_progress;
namespace local_ai_state = local_ai_stream::local_ai_state;

namespace {

bool is_lmstudio_native(const LocalAiSettings& s) {
  return s.provider == "lmstudio" && s.reasoning_effort != kLocalAiAutoEffort;
}
bool is_ollama_native(const LocalAiSettings& s) {
  return s.provider == "ollama" && s.reasoning_effort != kLocalAiAutoEffort;
}
bool is_ollama_cloud_model(const LocalAiSettings& s) {
  return s.provider == "ollama" && s.model.ends_with("-cloud");
}

const json::Value* member(const json::Value* v, std::string_view key) { return v ? v->find(key) : nullptr; }

bool is_text(const json::Value* v, std::string_view text) {
  return v && v->is_string() && v->as_string() == text;
}

json::Value text_of(const json::Value* v) { return v ? *v : json::Value(); }

void tighten(json::Value& schema) {
  json::Object* object = schema.if_object();
  if (!object) return;
  if (json::Value* properties = object->find("properties"); properties && properties->is_object()) {
    for (auto& property : properties->as_object()) tighten(property.second);
    object->insert("additionalProperties", false);
  }
  if (json::Value* items = object->find("items")) tighten(*items);
}

json::Value openai_body(const LocalAiSettings& settings, json::Array messages, const json::Value& schema,
                        bool with_response_format) {
  json::Object body;
  body.insert("model", settings.model);
  body.insert("messages", std::move(messages));
  body.insert("stream", true);
  body.insert("stream_options", json::Object{{"include_usage", true}});
  body.insert("max_tokens", kLocalAiMaxOutputTokens);
  if (with_response_format) {
    json::Object format;
    format.insert("name", kLocalAiSchemaName);
    format.insert("strict", true);
    format.insert("schema", strict_json_schema(schema));
    body.insert("response_format", json::Object{{"type", "json_schema"}, {"json_schema", std::move(format)}});
  }
  return body;
}

json::Value lmstudio_body(const LocalAiSettings& settings, const json::Array& messages) {
  json::Object body;
  body.insert("model", settings.model);
  body.insert("input", lmstudio_input_items(messages));
  body.insert("reasoning", settings.reasoning_effort);
  body.insert("stream", true);
  body.insert("store", false);
  body.insert("max_output_tokens", kLocalAiMaxOutputTokens);
  return body;
}

json::Value ollama_body(const LocalAiSettings& settings, const json::Array& messages, const json::Value& schema) {
  json::Object body;
  body.insert("model", settings.model);
  body.insert("messages", ollama_chat_messages(messages));
  if (settings.reasoning_effort == "on")
    body.insert("think", true);
  else if (settings.reasoning_effort == "off")
    body.insert("think", false);
  else
    body.insert("think", settings.reasoning_effort);
  body.insert("stream", true);
  body.insert("options", json::Object{{"num_predict", kLocalAiMaxOutputTokens}});
  if (!is_ollama_cloud_model(settings)) body.insert("format", strict_json_schema(schema));
  return body;
}

void end_request(LocalAiRequestProgress& progress, std::string_view state) {
  progress.state = state;
  report_local_ai_request_progress(progress);
}

}  // namespace

json::Value strict_json_schema(const json::Value& schema) {
  json::Value out = schema;
  tighten(out);
  return out;
}

std::string prompt_with_inline_schema(const LocalAiSettings& settings, std::string_view prompt,
                                      const json::Value& schema) {
  std::string out(prompt);
  if (is_lmstudio_native(settings) || is_ollama_cloud_model(settings)) {
    out.append(kLocalAiInlineSchemaInstruction);
    out.append(json::write_compact(strict_json_schema(schema)));
  }
  return out;
}

json::Array lmstudio_input_items(const json::Array& messages) {
  json::Array items;
  for (const json::Value& message : messages) {
    const json::Value* role = message.find("role");
    const std::string role_text = role && role->is_string() ? role->as_string() : "user";
    items.emplace_back(json::Object{{"type", "text"}, {"content", "\n" + role_text + " turn:\n"}});
    const json::Value* content = message.find("content");
    if (content && content->is_string()) {
      items.emplace_back(json::Object{{"type", "text"}, {"content", *content}});
    } else if (content && content->is_array()) {
      for (const json::Value& part : content->as_array()) {
        const json::Value* type = part.find("type");
        if (is_text(type, "image_url"))
          items.emplace_back(
              json::Object{{"type", "image"}, {"data_url", text_of(member(part.find("image_url"), "url"))}});
        else if (is_text(type, "text"))
          items.emplace_back(json::Object{{"type", "text"}, {"content", text_of(part.find("text"))}});
      }
    }
  }
  return items;
}

json::Array ollama_chat_messages(const json::Array& messages) {
  json::Array out;
  for (const json::Value& message : messages) {
    json::Object converted;
    converted.insert("role", text_of(message.find("role")));
    const json::Value* content = message.find("content");
    if (!content || !content->is_array()) {
      converted.insert("content", text_of(content));
      out.emplace_back(std::move(converted));
      continue;
    }
    std::string text = "Attached images are ordered to match the numbered image markers below.\n";
    json::Array images;
    for (const json::Value& part : content->as_array()) {
      const json::Value* type = part.find("type");
      if (is_text(type, "image_url")) {
        const json::Value* url = member(part.find("image_url"), "url");
        if (!url || !url->is_string()) continue;
        const size_t marker = url->as_string().find("base64,");
        if (marker == std::string::npos) continue;
        images.emplace_back(url->as_string().substr(marker + 7));
        text += "[Attached image " + std::to_string(images.size()) + "]\n";
      } else if (is_text(type, "text")) {
        if (const json::Value* part_text = part.find("text"); part_text && part_text->is_string())
          text += part_text->as_string();
        text += '\n';
      }
    }
    converted.insert("content", std::move(text));
    converted.insert("images", std::move(images));
    out.emplace_back(std::move(converted));
  }
  return out;
}

Result<LocalAiAnswer> send_local_ai_chat(LocalAiRequestSlot& slot, LocalAiConversation& conversation,
                                         std::string_view prompt, const json::Value& schema, std::stop_token token) {
  LocalAiRequestProgress progress = start_local_ai_request_progress(conversation.progress);

  // The token is looked at before the slot: a permit granted to a request that was
  // cancelled meanwhile goes straight on to the next waiter.
  bool granted = slot.semaphore().acquire(token);
  if (granted && token.stop_requested()) {
    slot.semaphore().release();
    granted = false;
  }
  if (!granted) {
    end_request(progress, local_ai_state::cancelled);
    return fail_code_only(err::automationPreparationCancelled);
  }
  SemaphorePermit permit(&slot.semaphore());

  const LocalAiSettings& settings = conversation.settings;
  const bool lmstudio_native = is_lmstudio_native(settings);
  const bool ollama_native = is_ollama_native(settings);
  const bool cloud_model = is_ollama_cloud_model(settings);

  json::Array content = conversation.history.empty() ? conversation.media_parts : json::Array();
  content.emplace_back(
      json::Object{{"type", "text"}, {"text", prompt_with_inline_schema(settings, prompt, schema)}});
  json::Value user_message(json::Object{{"role", "user"}, {"content", std::move(content)}});
  json::Array messages = conversation.history;
  messages.push_back(user_message);

  json::Value body;
  std::string url;
  if (lmstudio_native) {
    body = lmstudio_body(settings, messages);
    url = local_ai_native_url(settings, "/api/v1/chat");
  } else if (ollama_native) {
    body = ollama_body(settings, messages, schema);
    url = local_ai_native_url(settings, "/api/chat");
  } else {
    body = openai_body(settings, std::move(messages), schema, !cloud_model);
    url = settings.base_url + "/chat/completions";
  }

  Result<LocalAiAnswer> result = Error{};
  if (auto client = local_ai_http_client(kLocalAiChatTimeout); !client)
    result = client.take_error();
  else
    result = local_ai_stream_response(*client, url, body, ollama_native, lmstudio_native, progress, token);

  end_request(progress, token.stop_requested() ? local_ai_state::cancelled
                        : result.ok()           ? local_ai_state::completed
                                                : local_ai_state::failed);
  if (result) {
    conversation.history.push_back(std::move(user_message));
    conversation.history.emplace_back(json::Object{{"role", "assistant"}, {"content", result->text}});
  }
  return result;
}

}  // namespace quillet::ai::local_ai
