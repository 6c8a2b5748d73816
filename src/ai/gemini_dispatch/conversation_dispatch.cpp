#include "ai/gemini_dispatch/conversation_dispatch.h"

#include <algorithm>
#include <utility>

#include "ai/gemini_api/files.h"
#include "ai/gemini_dispatch/key_pass.h"
#include "lib/errors.h"
#include "lib/runtime.h"

namespace quillet::ai::gemini_dispatch {

using gemini_api::delete_gemini_file;
using gemini_api::gemini_model_message;
using gemini_api::gemini_user_message;
using gemini_api::GeminiAnswer;
using gemini_api::GeminiApiError;
using gemini_api::GeminiConversation;
using gemini_api::GeminiResult;
using gemini_api::generate_content;
using gemini_api::send_conversation_turn;
using gemini_api::send_gemini_file_delete;

namespace {

enum class WaitKind { none, cooldown, busy };

void send(const std::function<void(std::string)>& sink, std::string text) {
  if (sink) sink(std::move(text));
}

}  // namespace

void delete_gemini_file(GeminiApiConversation& conversation, std::stop_token exiting) {
  conversation.current_key_label.reset();
  std::optional<GeminiKeyBinding> binding = std::exchange(conversation.current_key, std::nullopt);
  if (!binding) return;
  const GeminiConversation& context = binding->key_context;
  send_gemini_file_delete(context.client, context.api_key, context.uploaded_file.name, std::move(exiting));
}

Result<GeminiAnswer> dispatch_conversation(GeminiKeyPool& pool, GeminiApiConversation& conversation,
                                           std::string_view prompt, const json::Value& response_schema,
                                           std::stop_token cancel,
                                           const std::function<void(std::string)>& progress,
                                           const std::function<void(std::string)>& notice) {
  int retries = 0;
  WaitKind last_wait = WaitKind::none;
  for (;;) {
    if (cancel.stop_requested()) return Error{gemini_dispatch_cancelled()};

    if (conversation.current_key) {
      const std::string key_id = conversation.current_key->key_id;
      const std::string label = conversation.current_key_label.value_or("current");
      send(progress, "Waiting for API key " + label + ".");
      std::optional<SemaphorePermit> permit = cancellable_permit(cancel, gemini_key_gate(pool.gates, key_id));
      if (!permit) return Error{gemini_dispatch_cancelled()};
      auto keys = usable_gemini_keys(pool.catalog, conversation.settings);
      if (!keys) return keys.take_error();
      const auto now = pool.clock.now();
      const bool usable = std::any_of(keys->begin(), keys->end(), [&](const GeminiApiKey& k) {
        return k.id == key_id && !gemini_key_cooling(k, now);
      });
      if (!usable) {
        permit.reset();
        delete_gemini_file(conversation, pool.exiting);
        continue;
      }

      send(progress, "Sending message with API key " + label + ".");
      GeminiConversation& context = conversation.current_key->key_context;
      json::Value user_turn = gemini_user_message(prompt, nullptr);
      std::vector<json::Value> contents = context.contents;
      contents.push_back(user_turn);
      auto answer = generate_content(context.client, context.api_key, context.model, context.thinking_level, contents,
                                     response_schema, cancel);
      permit.reset();
      if (answer) {
        context.contents.push_back(std::move(user_turn));
        context.contents.push_back(gemini_model_message(answer->text));
        record_gemini_key_state(pool.catalog, key_id, "ready");
        conversation.exchanges.push_back({std::string(prompt), answer->text});
        return std::move(*answer);
      }
      GeminiApiError error = answer.take_error();
      if (cancel.stop_requested()) return Error{gemini_dispatch_cancelled()};
      const uint16_t status = error.status.value_or(0);
      if (status == 429) {
        record_gemini_key_state(pool.catalog, key_id, "cooldown",
                                gemini_cooldown_end(pool.clock.now(), error.retry_after_secs), error.message);
        send(notice,
             "The Gemini API key used by this chat is rate-limited; replaying the conversation on another key.");
        delete_gemini_file(conversation, pool.exiting);
        retries = 0;
        continue;
      }
      if (status == 401 || status == 403) {
        record_gemini_key_state(pool.catalog, key_id, "invalid", std::nullopt, error.message);
        send(notice, "The Gemini API key used by this chat was rejected: " + error.message);
        delete_gemini_file(conversation, pool.exiting);
        retries = 0;
        continue;
      }
      if ((error.status && status < 500) || retries >= kGeminiTransportRetries) return Error{std::move(error.message)};
      ++retries;
      send(notice, "Gemini API: " + error.message + "; retrying this chat.");
      if (!pool.clock.sleep(cancel, kGeminiRetryStep * retries)) return Error{gemini_dispatch_cancelled()};
      continue;
    }

    // Opening the conversation on a key: upload and replay under the first free one.
    std::vector<GeminiApiKey> keys = QTRY(usable_gemini_keys(pool.catalog, conversation.settings));
    if (keys.empty()) return fail_code_only(err::automationApiKeyMissing);
    std::optional<GeminiKeyBinding> opened;
    std::string opened_label;
    GeminiKeyPass pass{pool, keys, conversation.key_offset, cancel, retries, notice,
                       " is rate-limited; trying another key for this chat.",
                       [&](const GeminiApiKey& key, const std::string& api_key) -> GeminiResult<GeminiAnswer> {
                         send(progress, "Using API key " + key.label +
                                            "; preparing media and conversation before sending the message.");
                         last_wait = WaitKind::none;
                         auto turn = send_conversation_turn(
                             pool.endpoint, api_key, conversation.settings.model, conversation.settings.thinking_level,
                             conversation.media_path, conversation.media_display_name, conversation.exchanges, prompt,
                             response_schema, cancel, pool.exiting);
                         if (!turn) return turn.take_error();
                         GeminiAnswer answer = turn->answer;
                         opened = GeminiKeyBinding{key.id, std::move(*turn)};
                         opened_label = key.label;
                         return answer;
                       }};
    GeminiKeyPassEnd end = run_gemini_key_pass(pass);
    if (end.kind == GeminiKeyPassEnd::answered) {
      conversation.current_key = std::move(opened);
      conversation.current_key_label = std::move(opened_label);
      conversation.exchanges.push_back({std::string(prompt), end.answer.text});
      return std::move(end.answer);
    }
    if (end.kind == GeminiKeyPassEnd::failed) return Error{std::move(end.error)};

    std::chrono::milliseconds pause = gemini_pass_pause(end, keys.size(), retries);
    if (end.kind != GeminiKeyPassEnd::retry) {
      const WaitKind kind = end.cooling == keys.size() ? WaitKind::cooldown : WaitKind::busy;
      if (kind != last_wait) {
        send(progress, kind == WaitKind::cooldown ? "Waiting for Gemini API key cooldown."
                                                  : "All usable Gemini API keys are busy; waiting for a free key.");
        last_wait = kind;
      }
    }
    if (!pool.clock.sleep(cancel, pause)) return Error{gemini_dispatch_cancelled()};
  }
}

}  // namespace quillet::ai::gemini_dispatch
