#pragma once
// Helpers around the choice of keywords that both keyword sources share: the answer
// schema of an AI selection request, the answer line of a browser session's result
// stream, and turning a reviewed keyword list back into the spellings the program
// keeps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/json/value.h"
#include "lib/result.h"
#include "models/automation/ai_transport.h"
#include "models/automation/gemini_settings.h"

namespace quillet::ai::keyword_sources {

// How many AI requests one file may cost over the transport: its own setting when
// given (local, browser), else maxAttempts; 0 counts as 1, more than 5 as 5.
std::uint64_t keyword_run_attempt_budget(const GeminiAutomationSettings& settings, AiTransport transport);

// {"type":"object","properties":{"ids":{"type":"array","items":{"type":"integer"}}},
//  "required":["ids"]}, built anew on each call.
json::Value selection_answer_schema();

// The `response` text of the first line of the stream that is a JSON object with
// `type` "gemini_response" and a string `response`; nothing without such a line.
// Lines end at LF, a CR before the LF is dropped; lines that do not parse are skipped.
std::optional<std::string> browser_answer_text(std::string_view stream);

// Lower-case key (trimmed keyword, Unicode lower-case) -> keyword as stored.
using KnownKeywords = std::unordered_map<std::string, std::string>;
// The key of a keyword as the known-keyword table holds it.
std::string known_keyword_key(std::string_view keyword);

// The table's spelling of each keyword, in input order. A blank keyword, one the
// table does not hold, or one whose key is already in `seen` (also from an earlier
// list checked with the same set) gives quillet:automationResultKeywordsInvalid.
// `seen` takes the keys of the list, also those checked before a failure.
Result<std::vector<std::string>> canonicalize_keywords(const std::vector<std::string>& keywords,
                                                       const KnownKeywords& known,
                                                       std::unordered_set<std::string>& seen);

}  // namespace quillet::ai::keyword_sources
