#pragma once
// The request records of the category classification: the categories on offer
// and one classification request as the front end sends it. The readers only
// parse; limits, transports and the taxonomy comparison belong to the command.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/automation/gemini_settings.h"

namespace quillet {

namespace json {
class Value;
}

struct CategoryOption {
  std::string code;
  std::string label;

  bool operator==(const CategoryOption&) const = default;
};
QUILLET_JSON_RECORD(CategoryOption);

// Object form, or the positional array of all eight values in declaration order.
struct CategoryAiRequest {
  // Settings for this request only; none: the stored settings of scope "categories".
  std::optional<GeminiAutomationSettings> ai_settings;
  std::string asset_id;
  std::string title;
  std::string description;
  std::vector<std::string> keywords;
  std::string transport;
  bool include_image = false;
  std::vector<CategoryOption> categories;

  bool operator==(const CategoryAiRequest&) const = default;
};
QUILLET_JSON_RECORD(CategoryAiRequest);

Result<CategoryAiRequest> read_category_ai_request(const json::Value& value);
Result<std::vector<CategoryOption>> read_category_options(const json::Value& value);
// A whole JSON text holding one list; only white space may follow it.
Result<std::vector<CategoryOption>> parse_category_options_json(std::string_view text);

}  // namespace quillet
