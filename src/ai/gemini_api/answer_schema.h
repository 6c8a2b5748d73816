#pragma once
// The shape of a metadata answer (the JSON Schema sent as `responseSchema`) and
// the thinking configuration of a model family for a chosen thinking level.

#include <optional>
#include <string_view>

#include "lib/json/value.h"

namespace quillet::ai::gemini_api {

// {"type":"object","properties":{"rows":{"type":"array","items":{row}}},
//  "required":["rows"]}, each row an object of filename, title, description
// (strings) and keywords (array of strings), all required. A new value per call.
json::Value metadata_rows_schema();

// {"thinkingBudget": n} for the 2.5 family, {"thinkingLevel": LEVEL} for the
// newer families, nothing for "auto" and for other models. The level is matched
// exactly (case-sensitive, untrimmed).
std::optional<json::Value> gemini_thinking_config(std::string_view model, std::string_view level);

}  // namespace quillet::ai::gemini_api
