/*
 * Checks a model's JSON answer against the batch it was asked for and words the request for
 * another try. validate_gemini_rows returns either all rows, cleaned, or every reason found
 * against them; one bad row rejects the whole batch. regeneration_feedback_prompt takes such
 * reasons and appends them to the prompt, so their wording is read by the model. Identity tokens
 * tie the two sides together: each item's token must come back as the filename of exactly one row.
 */
#include "ai/gemini_dispatch/answer_validation.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "lib/json/parse.h"
#include "lib/text.h"

namespace quillet::ai::gemini_dispatch {
namespace {

// Limits only what the prompt repeats; the validation itself returns all its reasons.
constexpr size_t kMaxListedReasons = 12;

// A missing member or one that is not a string reads as the empty text.
std::string trimmed_text(const json::Value& row, std::string_view member) {
  const json::Value* value = row.find(member);
  return value && value->is_string() ? trim_unicode_whitespace(value->as_string()) : std::string();
}

}  // namespace

Result<std::vector<GeminiRow>, RowRejection> validate_gemini_rows(std::string_view answer,
                                                                  const std::vector<AutomationJobItem>& items) {
  auto document = json::parse_json_value(answer);
  // Without a document or a rows array there is nothing to check row by row, so these two failures
  // return alone instead of joining the collected reasons.
  if (!document) return RowRejection{"invalid JSON: " + document.error()};
  const json::Value* rows = document->is_object() ? document->find("rows") : nullptr;
  if (!rows || !rows->is_array()) return RowRejection{"missing rows array"};

  // Holds views into the tokens of `items`, which must not change while this set is in use.
  std::unordered_set<std::string_view> expected;
  for (const auto& item : items) expected.insert(item.identity_token);

  RowRejection reasons;
  const json::Array& answer_rows = rows->as_array();
  // A wrong count does not end the check, so the rows' own problems are reported in the same pass.
  if (answer_rows.size() != items.size())
    reasons.push_back("expected " + std::to_string(items.size()) + " rows, got " + std::to_string(answer_rows.size()));

  std::vector<GeminiRow> accepted;
  accepted.reserve(answer_rows.size());
  std::unordered_set<std::string> seen;
  for (const json::Value& row : answer_rows) {
    GeminiRow out;
    out.filename = trimmed_text(row, "filename");
    out.title = trimmed_text(row, "title");
    out.description = trimmed_text(row, "description");

    const json::Value* keywords = row.find("keywords");
    // A missing list or a non-string entry makes the row invalid, but a blank keyword is merely
    // dropped: ["cat", " "] passes as "cat". An empty array passes too.
    bool keywords_valid = keywords && keywords->is_array();
    std::vector<std::string> given;
    if (keywords_valid) {
      for (const json::Value& keyword : keywords->as_array()) {
        if (!keyword.is_string()) {
          keywords_valid = false;
          continue;
        }
        std::string text = trim_unicode_whitespace(keyword.as_string());
        if (!text.empty()) given.push_back(std::move(text));
      }
    }
    out.keywords = dedupe_result_keywords(std::move(given));

    // Refers into `out`, so the move into `accepted` has to stay the last step of the loop.
    const std::string& name = out.filename;
    if (!expected.count(name)) reasons.push_back("unknown filename token " + name);
    // Remembers unknown tokens as well. For items A and B answered by rows A and A the counts
    // match, yet this reports "duplicate token A" and the loop after the rows adds "missing row
    // B".
    if (!seen.insert(name).second) reasons.push_back("duplicate token " + name);
    if (out.title.empty()) reasons.push_back(name + ": invalid title");
    if (out.description.empty()) reasons.push_back(name + ": invalid description");
    if (!keywords_valid) reasons.push_back(name + ": invalid keywords");
    // Runs on the deduplicated list and names only the first offending keyword, so a row adds at
    // most one such reason.
    auto repeated = std::find_if(out.keywords.begin(), out.keywords.end(),
                                 [](const std::string& k) { return keyword_has_repeated_word(k); });
    if (repeated != out.keywords.end())
      reasons.push_back(name + ": keyword \"" + *repeated +
                        "\" repeats a word; list each keyword once, without repeated words");
    accepted.push_back(std::move(out));
  }
  for (const auto& item : items)
    if (!seen.count(item.identity_token)) reasons.push_back("missing row " + item.identity_token);

  if (!reasons.empty()) return reasons;
  // Rows keep the order of the answer, which may differ from that of `items`; match them by
  // filename, not by position.
  return accepted;
}

// With no reasons it adds only the format instructions, so the same function can serve a first
// request and a repeated one.
std::string regeneration_feedback_prompt(std::string_view prompt, uint64_t expected_rows,
                                         const std::vector<std::string>& reasons) {
  std::string out(prompt);
  out += "\n\nReturn exactly ";
  out += std::to_string(expected_rows);
  out += " rows. Copy each explicit Quillet identity token unchanged into filename. Return JSON only as "
         R"({"rows":[{"filename":"...","title":"...","description":"...","keywords":["..."]}]}.)";
  if (!reasons.empty()) {
    out += "\n\nThe previous answer was invalid. Regenerate the complete batch and fix:";
    // Given 15 reasons, the first 12 are listed and the other three are left out without a note.
    // Earlier reasons win, so a wrong row count, which is recorded first, stays in the list.
    const size_t listed = std::min(reasons.size(), kMaxListedReasons);
    for (size_t i = 0; i < listed; ++i) {
      out += "\n- ";
      out += reasons[i];
    }
  }
  return out;
}

}  // namespace quillet::ai::gemini_dispatch
