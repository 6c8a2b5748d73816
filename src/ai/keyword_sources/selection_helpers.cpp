/*
 * Independent helpers without state of their own: the attempt limit, the answer schema, the search
 * of a browser stream and the check of reviewed keywords. Only canonicalize_keywords changes
 * something of its caller's, the `seen` set that links several lists into one check.
 */
#include "ai/keyword_sources/selection_helpers.h"

#include <algorithm>

#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::ai::keyword_sources {

std::uint64_t keyword_run_attempt_budget(const GeminiAutomationSettings& settings, AiTransport transport) {
  std::uint64_t attempts = settings.max_attempts;
  if (transport == AiTransport::local && settings.local_max_attempts) attempts = *settings.local_max_attempts;
  if (transport == AiTransport::browser && settings.browser_max_attempts) attempts = *settings.browser_max_attempts;
  // With maxAttempts 3 and a local setting of 9, the local transport gets 5 and the browser
  // without its own setting gets 3.
  return std::clamp<std::uint64_t>(attempts, 1, 5);
}

json::Value selection_answer_schema() {
  json::Object items;
  items.insert("type", json::Value("integer"));
  json::Object ids;
  ids.insert("type", json::Value("array"));
  ids.insert("items", json::Value(std::move(items)));
  json::Object properties;
  properties.insert("ids", json::Value(std::move(ids)));
  json::Object schema;
  schema.insert("type", json::Value("object"));
  schema.insert("properties", json::Value(std::move(properties)));
  schema.insert("required", json::Value(json::Array{json::Value("ids")}));
  return json::Value(std::move(schema));
}

std::optional<std::string> browser_answer_text(std::string_view stream) {
  while (!stream.empty()) {
    const size_t end = stream.find('\n');
    // Without a further LF, `end` is npos and the line is the whole rest, so an unfinished last
    // line is read too.
    std::string_view line = stream.substr(0, end);
    stream = end == std::string_view::npos ? std::string_view{} : stream.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto parsed = json::parse_json_value(line);
    if (!parsed) continue;
    const json::Value* type = parsed->find("type");
    if (!type || !type->is_string() || type->as_string() != "gemini_response") continue;
    const json::Value* response = parsed->find("response");
    if (response && response->is_string()) return response->as_string();
  }
  return std::nullopt;
}

std::string known_keyword_key(std::string_view keyword) {
  return unicode_lower(trim_unicode_whitespace(keyword));
}

Result<std::vector<std::string>> canonicalize_keywords(const std::vector<std::string>& keywords,
                                                       const KnownKeywords& known,
                                                       std::unordered_set<std::string>& seen) {
  std::vector<std::string> out;
  out.reserve(keywords.size());
  for (const std::string& keyword : keywords) {
    std::string key = known_keyword_key(keyword);
    if (key.empty()) return fail_code_only(err::automationResultKeywordsInvalid);
    // Each key that passes is new in `seen` and present in `known`. After its two lists pass,
    // review_run_item_keywords can therefore tell from equal sizes that they cover all candidates.
    auto [slot, fresh] = seen.insert(key);
    if (!fresh) return fail_code_only(err::automationResultKeywordsInvalid);
    auto found = known.find(*slot);
    if (found == known.end()) return fail_code_only(err::automationResultKeywordsInvalid);
    // The stored spelling is returned: " bicycle" becomes "Bicycle" if the table holds it that
    // way.
    out.push_back(found->second);
  }
  return out;
}

}  // namespace quillet::ai::keyword_sources
