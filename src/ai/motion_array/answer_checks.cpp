#include "ai/motion_array/answer_checks.h"

#include <unordered_map>
#include <unordered_set>

#include "ai/keyword_sources/selection_helpers.h"
#include "lib/json/parse.h"
#include "lib/text.h"

namespace quillet::ai::motion_array {

namespace {

constexpr std::string_view kFence = "```";

std::string strip_code_fence(std::string text) {
  if (text.size() <= 2 || !text.starts_with(kFence)) return text;
  std::size_t start = kFence.size();
  while (start < text.size() && ((text[start] >= 'a' && text[start] <= 'z') || (text[start] >= 'A' && text[start] <= 'Z')))
    ++start;
  std::string inner = trim_unicode_whitespace(std::string_view(text).substr(start));
  while (inner.ends_with(kFence)) inner.resize(inner.size() - kFence.size());
  return trim_unicode_whitespace(inner);
}

// Trimmed lower-case form -> the first candidate with it.
std::unordered_map<std::string, std::string> candidate_table(const std::vector<std::string>& candidates) {
  std::unordered_map<std::string, std::string> table;
  for (const std::string& candidate : candidates) table.emplace(keyword_sources::known_keyword_key(candidate), candidate);
  return table;
}

}  // namespace

Result<json::Object> parse_model_json_object(std::string_view answer) {
  const std::string text = strip_code_fence(trim_unicode_whitespace(answer));
  if (auto whole = json::parse_json_value(text); whole.ok() && whole->is_object()) return std::move(whole->as_object());
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return fail("the model did not return JSON");
  auto inner = json::parse_json_value(std::string_view(text).substr(open, close - open + 1));
  if (!inner.ok()) return fail("invalid JSON: " + inner.error());
  if (!inner->is_object()) return fail("the model JSON is not an object");
  return std::move(inner->as_object());
}

std::vector<std::string> match_answer_keywords(const json::Value* keywords, const std::vector<std::string>& candidates,
                                               std::uint64_t target) {
  std::vector<std::string> out;
  if (!keywords || !keywords->is_array() || candidates.empty()) return out;
  const auto table = candidate_table(candidates);
  std::unordered_set<std::string> taken;
  for (const json::Value& element : keywords->as_array()) {
    if (out.size() >= target) break;
    if (!element.is_string()) continue;
    std::string key = keyword_sources::known_keyword_key(element.as_string());
    const auto found = table.find(key);
    if (found == table.end() || !taken.insert(std::move(key)).second) continue;
    out.push_back(found->second);
  }
  return out;
}

std::vector<std::string> removed_candidate_keywords(const std::vector<std::string>& candidates,
                                                    const std::vector<std::string>& final_keywords) {
  std::unordered_set<std::string> kept;
  for (const std::string& keyword : final_keywords) kept.insert(keyword_sources::known_keyword_key(keyword));
  std::vector<std::string> out;
  for (const std::string& candidate : candidates)
    if (!kept.count(keyword_sources::known_keyword_key(candidate))) out.push_back(candidate);
  return out;
}

Result<std::string> resolve_motionarray_title(const json::Value* title, std::string_view source_title,
                                              std::uint64_t title_limit) {
  if (utf8_scalar_count(source_title) <= title_limit) return std::string(source_title);
  return check_shortened_title(title, title_limit);
}

Result<std::string> check_shortened_title(const json::Value* title, std::uint64_t title_limit) {
  if (!title || !title->is_string()) return fail("the model returned no shortened title.");
  std::string joined;
  for (std::string_view piece : split_unicode_whitespace(title->as_string())) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  if (joined.empty()) return fail("the model returned an empty shortened title.");
  const std::size_t chars = utf8_scalar_count(joined);
  if (chars > title_limit)
    return fail("the shortened title has " + std::to_string(chars) + " characters instead of at most " +
                std::to_string(title_limit) + ".");
  return joined;
}

}  // namespace quillet::ai::motion_array
