#pragma once
// Local AI servers: the normalised settings every request starts from, the HTTP
// client of every request to them, their native endpoints, and what a server says
// about a model's reasoning options.
//
// A normalised `LocalAiSettings` names "ollama" or "lmstudio" exactly, a loopback
// http or https base URL ("localhost", 127.0.0.0/8 or [::1]) serialised with the
// path "/v1", a trimmed model of at most 200 bytes without control characters, a
// trimmed reasoning option ("auto": no explicit effort), and parallelism 1 (chat
// requests to local servers run one at a time whatever the figure says).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/automation/local_ai_settings.h"
#include "models/settings/command_results.h"

namespace quillet::ai::local_ai {

using LocalAiReasoningOptions = ReasoningOptions;

inline constexpr std::string_view kLocalAiAutoEffort = "auto";
inline constexpr size_t kLocalAiMaxModelBytes = 200;
inline constexpr size_t kLocalAiMaxReasoningOptionBytes = 32;
inline constexpr std::chrono::seconds kLocalAiConnectTimeout{5};
// Total time of a chat request, and of a probe or model list.
inline constexpr std::chrono::seconds kLocalAiChatTimeout{600};
inline constexpr std::chrono::seconds kLocalAiProbeTimeout{30};

// "localAiSettingsInvalid" for the provider, model and effort (checked first),
// "localAiEndpointInvalid" for the base URL; neither carries a detail. Callers that
// will send a chat request or probe a model require one.
Result<LocalAiSettings> normalize_local_ai_settings(const LocalAiSettings& settings, bool require_model);

// true "on", false "off", a text of 1 to 32 ASCII letters, digits, "-" or "_"
// itself; nothing for anything else.
std::optional<std::string> normalize_reasoning_option(const json::Value& value);

// A model's reasoning description (an object, or null): the options under
// "values" for Ollama and "allowed_options" for LM Studio, and "default".
LocalAiReasoningOptions parse_reasoning_options(const json::Value& description, std::string_view provider);

// The base URL without its "/v1" (every trailing one), then the path.
std::string local_ai_native_url(const LocalAiSettings& settings, std::string_view path);

// A client that reaches the server directly (no proxy of any kind), follows no
// redirect, gives up connecting after 5 s and the whole request after `timeout`,
// and adds no header of its own. Fails with "localAiRequestFailed|<client text>".
Result<http::Client> local_ai_http_client(std::chrono::seconds timeout);

// The two answer errors after which a caller may ask again.
bool is_local_ai_answer_error(std::string_view error);

}  // namespace quillet::ai::local_ai
