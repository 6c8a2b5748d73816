/*
 * Builds two JSON pieces for a Gemini request: the fixed shape of a metadata answer and, from a
 * model id and a level, an optional thinking setting. The id is normalised before it is compared
 * with the model families, and a family either maps the level to a token budget or passes it on as
 * a name.
 */
#include "ai/gemini_api/answer_schema.h"

#include "ai/gemini_api/client.h"
#include "lib/text.h"

namespace quillet::ai::gemini_api {
namespace {

json::Value typed(std::string_view type) { return json::Object{{"type", json::Value(type)}}; }
json::Value thinking_level(std::string_view level) {
  // The level is sent in capitals: "low" becomes {"thinkingLevel":"LOW"}.
  return json::Object{{"thinkingLevel", json::Value(ascii_upper(level))}};
}
json::Value thinking_budget(uint64_t tokens) { return json::Object{{"thinkingBudget", json::Value(tokens)}}; }

}  // namespace

json::Value metadata_rows_schema() {
  json::Value keywords = json::Object{{"type", json::Value("array")}, {"items", typed("string")}};
  json::Value row = json::Object{
      {"type", json::Value("object")},
      {"properties", json::Object{{"filename", typed("string")},
                                  {"title", typed("string")},
                                  {"description", typed("string")},
                                  {"keywords", keywords}}},
      {"required", json::Array{json::Value("filename"), json::Value("title"), json::Value("description"),
                               json::Value("keywords")}},
  };
  return json::Object{
      {"type", json::Value("object")},
      {"properties", json::Object{{"rows", json::Object{{"type", json::Value("array")}, {"items", row}}}}},
      {"required", json::Array{json::Value("rows")}},
  };
}

std::optional<json::Value> gemini_thinking_config(std::string_view model, std::string_view level) {
  if (level == "auto") return std::nullopt;
  // The prefix is dropped before the case is lowered, so "models/Gemini-3-X" is compared as
  // "gemini-3-x".
  const std::string id = ascii_lower(strip_models_prefix(model));
  if (id.empty()) return std::nullopt;
  if (id == "gemini-4-hydrogen") {
    if (level == "low" || level == "medium" || level == "high" || level == "xhigh") return thinking_level(level);
    return std::nullopt;
  }
  if (id.starts_with("gemini-2.5")) {
    // The lowest budget depends on the model: 128 tokens for an id containing "pro", 0 for the
    // rest of the family.
    if (level == "minimal") return thinking_budget(id.find("pro") != std::string::npos ? 128 : 0);
    if (level == "low") return thinking_budget(1024);
    if (level == "medium") return thinking_budget(8192);
    if (level == "high") return thinking_budget(24576);
    return std::nullopt;
  }
  if (id.starts_with("gemini-3")) return thinking_level(level);
  // "gemini-latest" qualifies: the prefix and the suffix may share the hyphen.
  if (id.starts_with("gemini-") && id.ends_with("-latest") && !id.starts_with("gemini-2"))
    return thinking_level(level);
  // Reached by "gemini-2.0" ids, for example, even those ending in "-latest", since the test above
  // excludes "gemini-2".
  return std::nullopt;
}

}  // namespace quillet::ai::gemini_api
