#pragma once
// One structured chat turn with a local AI server. The request takes the
// process's one local AI request slot (local servers see one chat request from the
// program at a time), goes out on the route of the server kind and reasoning
// setting, and is read by the stream readers of local_ai_stream:
//
//   provider   effort   model "-cloud"   route                  schema carried by
//   lmstudio   auto     any              /v1/chat/completions   "response_format"
//   lmstudio   other    any              /api/v1/chat (native)  the prompt
//   ollama     auto     no               /v1/chat/completions   "response_format"
//   ollama     auto     yes              /v1/chat/completions   the prompt
//   ollama     other    no               /api/chat (native)     "format"
//   ollama     other    yes              /api/chat (native)     the prompt
//
// Each call sends exactly one request and never retries; a successful turn adds
// the user message and the answer to the conversation's history.

#include <stop_token>
#include <string>
#include <string_view>

#include "lib/json/value.h"
#include "lib/result.h"
#include "lib/runtime.h"
#include "ai/local_ai_stream/answer.h"
#include "ai/local_ai_stream/progress.h"
#include "models/automation/local_ai_settings.h"

namespace quillet::ai::local_ai {

struct LocalAiConversation {
  // Normalised settings.
  LocalAiSettings settings;
  // Chat messages so far ({"role","content"}), oldest first.
  json::Array history;
  // Content parts sent ahead of the text of the first turn.
  json::Array media_parts;
  local_ai_stream::LocalAiProgressCallback progress;
};

// The one local AI request slot of the service context
// (`services.shared<LocalAiRequestSlot>()`).
class LocalAiRequestSlot {
 public:
  CancellableSemaphore& semaphore() { return semaphore_; }

 private:
  CancellableSemaphore semaphore_{1};
};

inline constexpr std::string_view kLocalAiSchemaName = "quillet_result";
inline constexpr std::string_view kLocalAiInlineSchemaInstruction =
    "\n\nReturn exactly one JSON object matching this JSON Schema. Do not use Markdown or add explanatory text:\n";

// Waits for the slot (cancellable), sends the turn and reads the answer. A token
// that fires while waiting or reading ends the call with
// "automationPreparationCancelled"; other failures are the coded errors of the
// readers. The conversation is changed only by a successful call.
Result<local_ai_stream::LocalAiAnswer> send_local_ai_chat(LocalAiRequestSlot& slot, LocalAiConversation& conversation,
                                                          std::string_view prompt, const json::Value& schema,
                                                          std::stop_token token);

// The prompt as sent: with the inline instruction and the compact strict schema
// appended where no request field can carry the schema.
std::string prompt_with_inline_schema(const LocalAiSettings& settings, std::string_view prompt,
                                      const json::Value& schema);

// A copy in which every object schema with "properties" forbids other properties,
// through "properties" and "items" all the way down.
json::Value strict_json_schema(const json::Value& schema);

// The chat messages as LM Studio native input items: a role line before each
// message, then its text and images.
json::Array lmstudio_input_items(const json::Array& messages);

// The chat messages in Ollama's native form: list contents become one text with
// numbered image markers and the images' base64 data under "images".
json::Array ollama_chat_messages(const json::Array& messages);

}  // namespace quillet::ai::local_ai
