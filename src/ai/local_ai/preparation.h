#pragma once
// What comes before the first chat turn with a local AI server: the probe of the
// reasoning options a model offers, the check that the chosen effort is one of
// them, and the preparations that hand back a fresh conversation (with the media
// parts of one file, for conversations about it).
//
// Every probe asks the server anew; nothing is kept between calls. Probes do not
// take the local AI request slot.

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/result.h"
#include "ai/local_ai/chat.h"
#include "ai/local_ai/settings.h"
#include "models/automation/local_ai_settings.h"

namespace quillet {
class Services;
}

namespace quillet::ai::local_ai {

// One request to the server's native interface: Ollama POST /api/show {"model"},
// LM Studio GET /api/v1/models (the entry whose "key", or else one of whose
// "loaded_instances" ids, equals the model). Settings are normalised with a model
// required. No reply: localAiConnectionFailed|<client text>; a bad reply: the
// errors of the JSON reply reader. A fired token abandons the request at once:
// automationPreparationCancelled.
Result<LocalAiReasoningOptions> local_ai_probe_reasoning(const LocalAiSettings& settings,
                                                         std::stop_token token);

// Normalised settings. "auto" passes without a request; any other effort must be
// among the options the probe reports (exact, case-sensitive), else
// localAiReasoningUnsupported. Probe errors come back unchanged.
Status check_local_ai_reasoning(const LocalAiSettings& settings, std::stop_token token);

// The ids of the server's OpenAI-compatible model list (GET <baseUrl>/models), in
// byte order without repeats; settings normalised with the model not required. A
// reply without a "data" array: localAiResponseInvalid; other errors as the probe.
Result<std::vector<std::string>> list_local_ai_models(const LocalAiSettings& settings, std::stop_token token);

// Normalises (a model required), checks the effort, and returns a conversation
// with no history, no media and no progress callback.
Result<LocalAiConversation> prepare_local_ai_settings(const LocalAiSettings& settings, std::stop_token token);

// The media parts of one file (`local_ai_media_parts`), built on the blocking pool;
// the builder watches the token itself.
Result<json::Array> build_local_ai_media_parts(Services& services, const std::filesystem::path& media,
                                               std::stop_token token);

// The same, with the media parts of the file built on the blocking pool (the
// builder watches the token itself).
Result<LocalAiConversation> prepare_local_ai_request(Services& services, const std::filesystem::path& media,
                                                     const LocalAiSettings& settings, std::stop_token token);

}  // namespace quillet::ai::local_ai
