/*
 * Turns lists of terms into numbered prompt text and turns the numbers of an answer back into
 * terms. A number is the 1-based place in a list, so validate_getty_selection_answer must get the
 * very list, in the same order, that the body was numbered from. 0 is no place and stands for "no
 * match". The message of a rejected answer can go into the feedback of the next
 * assemble_getty_prompt call; nothing is kept between calls.
 */
#include "ai/getty_keywords/selection_prompts.h"

#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"

namespace quillet::ai::getty_keywords {

namespace {

// Trimming comes before the test, so a text of whitespace alone also becomes "(none)".
std::string or_none(std::string_view text) {
  std::string trimmed = trim_unicode_whitespace(text);
  return trimmed.empty() ? "(none)" : trimmed;
}

bool starts_with_fence(std::string_view text) { return text.size() > 2 && text.substr(0, 3) == "```"; }

// The text without a surrounding code fence and its language tag.
std::string strip_fence(std::string_view answer) {
  std::string text = trim_unicode_whitespace(answer);
  if (!starts_with_fence(text)) return text;
  size_t start = 3;
  // Skips a language tag of ASCII letters. A fenced answer that opens with ```json and holds
  // {"ids": [2]} comes out as just the object, as the trim below also brings the closing fence to
  // the very end.
  while (start < text.size() && ((text[start] >= 'a' && text[start] <= 'z') || (text[start] >= 'A' && text[start] <= 'Z')))
    ++start;
  text = trim_unicode_whitespace(std::string_view(text).substr(start));
  while (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) text.resize(text.size() - 3);
  return trim_unicode_whitespace(text);
}

// The answer object, or the message why there is none.
Result<json::Value> answer_object(const std::string& text) {
  // The whole text is tried first, then the span from the first "{" to the last "}", which lets an
  // object with prose around it through. A bare array of numbers fails here for want of a brace,
  // and the caller then tries it on its own.
  if (auto whole = json::parse_json_value(text); whole && whole->is_object()) return std::move(*whole);
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return fail("the model did not return JSON");
  auto inner = json::parse_json_value(std::string_view(text).substr(open, close - open + 1));
  if (!inner) return fail("invalid JSON: " + inner.error());
  if (!inner->is_object()) return fail("the model JSON is not an object");
  return std::move(*inner);
}

// The place an answer element names, or 0. A string may carry the number, as in "3" or " +3 ", or
// the term itself in its exact spelling. The result may still lie beyond the list; the caller
// checks the range.
std::uint64_t answer_number(const json::Value& element, const std::vector<std::string>& list) {
  if (element.is_u64()) return element.as_u64();
  const std::string* text = element.if_string();
  if (!text) return 0;
  const std::string trimmed = trim_unicode_whitespace(*text);
  std::string_view digits = trimmed;
  // std::from_chars takes no leading plus sign, so it is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t n = 0;
    // Digits too large for 64 bits set ec and fall through to the comparison with the terms.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) return n;
  }
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == trimmed) return i + 1;
  return 0;
}

}  // namespace

std::string term_selection_instruction() {
  return std::string(kAnswerInstruction) + " " + std::string(kEmptyAnswerInstruction);
}

std::string suggestion_selection_instruction(std::size_t free_places) {
  return "Choose at most " + std::to_string(free_places) + " numbers, the best first. " + term_selection_instruction();
}

// The comparison keeps the unsigned subtraction from wrapping: 47 keywords leave 2 places, 49
// leave 0, and 60 also give 0.
std::size_t free_places(std::size_t current_length) {
  return current_length <= kFinalKeywordsMax ? kFinalKeywordsMax - current_length : 0;
}

std::string title_description_block(std::string_view title, std::string_view description) {
  return "Title: " + or_none(title) + "\nDescription: " + or_none(description);
}

std::string build_term_selection_body(std::string_view title, std::string_view description,
                                      const std::vector<Heading>& open, const std::vector<std::string>& terms) {
  // The keys are views into `terms`, which outlives the map. emplace keeps the first place of a
  // repeated term.
  std::unordered_map<std::string_view, size_t> number;
  for (size_t i = 0; i < terms.size(); ++i) number.emplace(terms[i], i + 1);
  std::string out = title_description_block(title, description) + "\n\nTerms:\n";
  for (size_t h = 0; h < open.size(); ++h) {
    if (h) out += "\n";
    out += open[h].heading + ": ";
    for (size_t t = 0; t < open[h].terms.size(); ++t) {
      if (t) out += "; ";
      // A term that stands under two headings shows the same number twice. One missing from
      // `terms` would show 0, which the answer check does not accept as a place; passing the
      // distinct terms of these same headings rules that out.
      auto found = number.find(open[h].terms[t]);
      out += std::to_string(found == number.end() ? 0 : found->second) + " = " + open[h].terms[t];
    }
  }
  return out;
}

std::string build_suggestion_selection_body(std::string_view title, std::string_view description,
                                            const std::vector<std::string>& suggestions) {
  std::string out = title_description_block(title, description) + "\n\nSuggested keywords:\n";
  for (size_t i = 0; i < suggestions.size(); ++i) {
    if (i) out += "\n";
    out += std::to_string(i + 1) + " = " + suggestions[i];
  }
  return out;
}

std::string assemble_getty_prompt(std::string_view prompt_template, std::string_view body,
                                  const std::vector<std::string>& feedback, std::string_view instruction) {
  std::string out = trim_unicode_whitespace(prompt_template) + "\n\n" + trim_unicode_whitespace(body);
  if (!feedback.empty()) {
    out += "\n\nYOUR PREVIOUS ANSWER WAS REJECTED. Fix this:";
    for (size_t i = 0; i < feedback.size() && i < kFeedbackMessagesMax; ++i) out += "\n- " + feedback[i];
  }
  out += "\n\n";
  out += instruction;
  return out;
}

// With a list of five, [9, 2, 2] chooses the second entry once, [9] is rejected with the range 1
// to 5, and [] succeeds as an empty choice.
Result<std::vector<std::string>> validate_getty_selection_answer(std::string_view answer,
                                                                 const std::vector<std::string>& list,
                                                                 std::optional<std::size_t> limit) {
  const std::string text = strip_fence(answer);
  json::Value ids;
  if (auto object = answer_object(text); object) {
    const json::Value* found = object->find("ids");
    // The second name counts only when "ids" is absent; an "ids" that is not an array is rejected
    // without a look at "keywords".
    if (!found) found = object->find("keywords");
    if (!found || !found->is_array()) return fail("the answer has no ids array");
    ids = *found;
  } else if (auto whole = json::parse_json_value(text); whole && whole->is_array()) {
    ids = std::move(*whole);
  } else {
    return fail(std::move(object).error());
  }

  std::vector<std::string> chosen;
  // Holds places rather than texts, so a number and the spelled-out term of the same place count
  // as one choice. A repeat is dropped silently and does not count as invalid.
  std::unordered_set<std::uint64_t> taken;
  std::vector<std::string> invalid;
  for (const json::Value& element : ids.as_array()) {
    const std::uint64_t n = answer_number(element, list);
    if (n >= 1 && n <= list.size()) {
      if (taken.insert(n).second) chosen.push_back(list[n - 1]);
    } else {
      invalid.push_back(json::write_compact(element));
    }
  }
  // Invalid elements matter only when no valid one is left; otherwise they are ignored.
  if (chosen.empty() && !invalid.empty()) {
    std::string shown;
    for (size_t i = 0; i < invalid.size() && i < kFeedbackMessagesMax; ++i) {
      if (i) shown += ", ";
      shown += invalid[i];
    }
    return fail(std::string(kNotFromListRejection) + shown + ". Use only the numbers shown (1 to " +
                std::to_string(list.size()) + ")");
  }
  // Cut after duplicates are gone, so repeats use up no places. The front is kept because the
  // suggestion prompt asks for the best first.
  if (limit && chosen.size() > *limit) chosen.resize(*limit);
  return chosen;
}

// "Bicycle" is in both keyword lists, so the preview also shows the exclusion: with the sample
// file, two valid terms leave 47 free places and four of the five suggestions.
Candidates sample_getty_candidates() {
  return Candidates{{"Bicycle", "Red"},
                    {"Street", "Urban Scene", "Nobody", "Bicycle", "Transportation"},
                    {{"vintage", {"Vintage - Style", "Retro Style", "Old-fashioned"}}, {"brick wall", {"Brick Wall", "Brick"}}}};
}

}  // namespace quillet::ai::getty_keywords
