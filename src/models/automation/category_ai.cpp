/*
 * Maps the category records to their camel-case JSON names and parses them from a JSON value or
 * from text, passing the parser's error on unchanged.
 */
#include "models/automation/category_ai.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(CategoryOption,
    field<&Self::code>("code"),
    field<&Self::label>("label"));

// The order of these entries also serves the positional array form, so moving one changes which
// value lands in which member.
QUILLET_JSON_RECORD_DEFINE(CategoryAiRequest,
    field<&Self::ai_settings>("aiSettings"),
    field<&Self::asset_id>("assetId"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"),
    field<&Self::transport>("transport"),
    field<&Self::include_image>("includeImage"),
    field<&Self::categories>("categories"));

Result<CategoryAiRequest> read_category_ai_request(const json::Value& value) {
  return json::from_value<CategoryAiRequest>(value);
}

Result<std::vector<CategoryOption>> read_category_options(const json::Value& value) {
  return json::from_value<std::vector<CategoryOption>>(value);
}

Result<std::vector<CategoryOption>> parse_category_options_json(std::string_view text) {
  return json::from_text<std::vector<CategoryOption>>(text);
}

}  // namespace quillet
