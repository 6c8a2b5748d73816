#pragma once
// One Gemini request over the pool of the user's keys: the usable keys in the
// user's order, the first that is neither cooling down nor busy takes it, its gate
// held for the whole attempt (upload, generation, deletion, row write) so that no
// other request of the program uses the key meanwhile. Rate-limited keys cool
// down, rejected keys become invalid, server and transport failures are retried
// twice; while no key can take the request the call waits and reads the rows
// again, until a key is free or the caller cancels.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "ai/gemini_api/generate.h"
#include "ai/gemini_dispatch/key_pool.h"
#include "ai/gemini_dispatch/request_shapes.h"
#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::ai::gemini_dispatch {

// Every member is borrowed for the call.
struct GeminiDispatchRequest {
  GeminiDispatchRequest(const GeminiAutomationSettings& settings, std::string_view prompt,
                        std::optional<std::string_view> system_instruction, const json::Value& response_schema,
                        const GeminiRequestMedia& media, uint64_t start_offset, std::stop_token cancel,
                        std::function<void(std::string_view stage)> progress,
                        std::function<void(std::string message)> on_message)
      : settings(settings),
        prompt(prompt),
        system_instruction(system_instruction),
        response_schema(response_schema),
        media(media),
        start_offset(start_offset),
        cancel(std::move(cancel)),
        progress(std::move(progress)),
        on_message(std::move(on_message)) {}

  const GeminiAutomationSettings& settings;
  std::string_view prompt;
  // Sent only with an uploaded file.
  std::optional<std::string_view> system_instruction;
  const json::Value& response_schema;
  const GeminiRequestMedia& media;
  // Where in the ordered keys every pass starts (modulo their number).
  uint64_t start_offset;
  std::stop_token cancel;
  // Optional: the stage names "waiting" and "sending".
  std::function<void(std::string_view stage)> progress;
  // Each note of a key rotation or a retry, once, in order.
  std::function<void(std::string message)> on_message;
};

// The answer, or the message of the final Gemini error, the key rows' read error,
// "quillet:automationApiKeyMissing" or "quillet:automationPreparationCancelled".
Result<gemini_api::GeminiAnswer> dispatch_gemini_request(GeminiKeyPool& pool, const GeminiDispatchRequest& request);

// The same call with its arguments in a row, as the classification requests make it.
Result<gemini_api::GeminiAnswer> dispatch_gemini_request(
    GeminiKeyPool& pool, const GeminiRequestMedia& media, const GeminiAutomationSettings& settings,
    std::string_view prompt, const json::Value& response_schema, std::stop_token cancel,
    std::function<void(std::string message)> on_message, std::optional<std::string_view> system_instruction,
    uint64_t key_offset, std::function<void(std::string_view stage)> progress);

// A message sink that drops every note.
void discard_message(std::string message);

}  // namespace quillet::ai::gemini_dispatch
