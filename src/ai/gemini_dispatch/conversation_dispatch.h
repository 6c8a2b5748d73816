#pragma once
// The next message of a multi-turn conversation about one medium, sent over the
// pool of the user's keys. A conversation is bound to the key it was opened on:
// the medium was uploaded under that key and the contents sent so far are kept
// with the binding, so a later message only adds its own turn and waits for that
// key's gate. When the key is rate-limited, rejected or no longer usable, the
// binding ends (the upload is deleted with the old key) and the whole
// conversation is replayed on another key: new upload, every earlier exchange,
// then the new message.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gemini_api/conversation.h"
#include "ai/gemini_dispatch/key_pool.h"
#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::ai::gemini_dispatch {

struct GeminiKeyBinding {
  std::string key_id;
  // The key text, model, level, upload, contents so far and client of the key.
  gemini_api::GeminiConversation key_context;
};

// Owned by the caller; lent to one call at a time.
struct GeminiApiConversation {
  GeminiAutomationSettings settings;
  std::filesystem::path media_path;
  std::string media_display_name;
  // Every answered message, oldest first; only grows.
  std::vector<gemini_api::ConversationExchange> exchanges;
  std::optional<GeminiKeyBinding> current_key;
  // The bound key's label when it was bound, for progress texts.
  std::optional<std::string> current_key_label;
  // Where this conversation's key scans start (modulo the number of usable keys).
  uint64_t key_offset = 0;
};

// Sends `prompt` and returns the answer, appending the exchange; or one error
// text: "quillet:automationPreparationCancelled", "quillet:automationApiKeyMissing",
// the key rows' read error, or the message of the final Gemini error. A failed
// call leaves `exchanges` unchanged. `progress` gets informational texts,
// `notice` warnings.
Result<gemini_api::GeminiAnswer> dispatch_conversation(GeminiKeyPool& pool, GeminiApiConversation& conversation,
                                                       std::string_view prompt, const json::Value& response_schema,
                                                       std::stop_token cancel,
                                                       const std::function<void(std::string)>& progress,
                                                       const std::function<void(std::string)>& notice);

// Ends the binding: forgets the label and, when bound, deletes the upload with the
// bound key (10 s at most, cut only by `exiting`, outcome ignored). Never fails;
// unbound, sends nothing.
void delete_gemini_file(GeminiApiConversation& conversation, std::stop_token exiting);

}  // namespace quillet::ai::gemini_dispatch
