#pragma once
// One answer of a classification attempt from the request's transport.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/gemini_dispatch/dispatch.h"
#include "ai/local_ai/chat.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/automation/gemini_settings.h"

namespace quillet {
class Services;
}

namespace quillet::ai::classification {

// With a prepared conversation, the local server answers from a fresh copy of it (a
// rejected answer is never part of the next request); without one, the Gemini API
// answers over the media, telling its warnings and stages to the given sinks.
Result<std::string> ask_classifier(Services& services, const std::optional<local_ai::LocalAiConversation>& prepared,
                                   const gemini_dispatch::GeminiRequestMedia& media,
                                   const GeminiAutomationSettings& settings, std::string_view prompt,
                                   const json::Value& schema, std::stop_token token,
                                   std::function<void(std::string)> on_warning,
                                   std::function<void(std::string_view)> on_stage);

}  // namespace quillet::ai::classification
