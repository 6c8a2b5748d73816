/*
 * Sends one prompt over one of two transports and hands back only the text of the answer. A
 * prepared conversation selects the local server; without one the Gemini dispatcher is used, over
 * a key pool taken from the services.
 */
#include "ai/classification/classifier_answer.h"

#include <utility>

#include "services/services.h"

namespace quillet::ai::classification {

Result<std::string> ask_classifier(Services& services, const std::optional<local_ai::LocalAiConversation>& prepared,
                                   const gemini_dispatch::GeminiRequestMedia& media,
                                   const GeminiAutomationSettings& settings, std::string_view prompt,
                                   const json::Value& schema, std::stop_token token,
                                   std::function<void(std::string)> on_warning,
                                   std::function<void(std::string_view)> on_stage) {
  if (prepared) {
    local_ai::LocalAiConversation conversation = *prepared;
    // The warning and stage sinks play no part here; a caller that wants progress from a local
    // chat sets a sink on the conversation beforehand.
    return QTRY(local_ai::send_local_ai_chat(services.shared<local_ai::LocalAiRequestSlot>(), conversation, prompt,
                                             schema, token))
        .text;
  }
  auto pool = gemini_dispatch::gemini_key_pool(services);
  // A missing warning sink is replaced by one that discards; the stage sink is passed on as it is,
  // empty or not.
  return QTRY(gemini_dispatch::dispatch_gemini_request(pool, media, settings, prompt, schema, token,
                                                       on_warning ? std::move(on_warning)
                                                                  : gemini_dispatch::discard_message,
                                                       std::nullopt, 0, std::move(on_stage)))
      .text;
}

}  // namespace quillet::ai::classification
