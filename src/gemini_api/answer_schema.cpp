/*
 * Builds two pieces of JSON: the fixed schema of an answer made of metadata rows, and the thinking
 * setting that goes with a model name and a level. The setting takes one of two shapes by model
 * family, a token budget for the 2.5 names and an upper-cased level name for the later ones. An
 * empty optional means that no setting is given.
 */
#include "gemini_api/answer_schema.h"

#include "gemini_api/client.h"
#include "lib/text.h"

namespace quillet {
namespace {

json::Value typed(std::string_view type) {
  json::Object o;
  o.insert("type", json::Value(type));
  return o;
}

json::Value thinking_level(std::string_view level) {
  json::Object o;
  o.insert("thinkingLevel", json::Value(ascii_upper(level)));
  return o;
}

json::Value thinking_budget(uint64_t tokens) {
  json::Object o;
  o.insert("thinkingBudget", json::Value(tokens));
  return o;
}

}  // namespace

json::Value metadata_rows_schema() {
  json::Object row_properties;
  row_properties.insert("filename", typed("string"));
  row_properties.insert("title", typed("string"));
  row_properties.insert("description", typed("string"));
  json::Object keywords;
  keywords.insert("type", json::Value("array"));
  keywords.insert("items", typed("string"));
  row_properties.insert("keywords", std::move(keywords));

  json::Object row;
  row.insert("type", json::Value("object"));
  row.insert("properties", std::move(row_properties));
  row.insert("required", json::Array{json::Value("filename"), json::Value("title"), json::Value("description"),
                                     json::Value("keywords")});

  json::Object rows;
  rows.insert("type", json::Value("array"));
  rows.insert("items", std::move(row));

  json::Object properties;
  properties.insert("rows", std::move(rows));

  json::Object schema;
  schema.insert("type", json::Value("object"));
  schema.insert("properties", std::move(properties));
  schema.insert("required", json::Array{json::Value("rows")});
  return schema;
}

// The exact name is tested before the prefixes, and the first family that matches decides. A name
// such as "gemini-2.0-flash" matches none and gets no setting.
std::optional<json::Value> gemini_thinking_config(std::string_view model, std::string_view level) {
  if (level == "auto") return std::nullopt;
  const std::string id = ascii_lower(strip_models_prefix(model));
  if (id.empty()) return std::nullopt;
  if (id == "gemini-4-hydrogen") {
    if (level == "low" || level == "medium" || level == "high" || level == "xhigh") return thinking_level(level);
    return std::nullopt;
  }
  if (id.starts_with("gemini-2.5")) {
    // At "minimal", "gemini-2.5-pro" gets 128 tokens and "gemini-2.5-flash" gets 0; "pro" counts
    // wherever it stands in the id.
    if (level == "minimal") return thinking_budget(id.find("pro") != std::string::npos ? 128 : 0);
    if (level == "low") return thinking_budget(1024);
    if (level == "medium") return thinking_budget(8192);
    if (level == "high") return thinking_budget(24576);
    return std::nullopt;
  }
  // The level is not compared with a list here: "low" goes out as "LOW".
  if (id.starts_with("gemini-3")) return thinking_level(level);
  // "gemini-latest" qualifies: the prefix and the suffix may share the hyphen.
  if (id.starts_with("gemini-") && id.ends_with("-latest") && !id.starts_with("gemini-2"))
    return thinking_level(level);
  return std::nullopt;
}

}  // namespace quillet
