#pragma once
// The two AI stages of a Getty keyword run for one file, as far as they do not wait
// on the network: the numbered user texts, the answer instructions, the assembled
// prompt with the feedback after a rejected answer, and the check of an answer
// that maps its numbers back to terms.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/getty_keywords/source_item.h"
#include "lib/result.h"

namespace quillet::ai::getty_keywords {

// A final keyword list never holds more than this many keywords.
inline constexpr std::size_t kFinalKeywordsMax = 49;
inline constexpr std::size_t kFeedbackMessagesMax = 12;

inline constexpr std::string_view kAnswerInstruction =
    R"(Answer with JSON only: {"ids": [...]} where ... are the chosen numbers.)";
inline constexpr std::string_view kEmptyAnswerInstruction = R"(Answer {"ids": []} if nothing fits.)";

// How a rejection of an answer that named no number of the list begins: the one
// rejection after which the answer still counts, as an empty choice, when no
// attempt is left.
inline constexpr std::string_view kNotFromListRejection = "these answers are not numbers from the list: ";

std::string term_selection_instruction();
// "Choose at most {free places} numbers, the best first. " and the instruction above.
std::string suggestion_selection_instruction(std::size_t free_places);

// 49 minus the length of the current list while it is below 50, else 0.
std::size_t free_places(std::size_t current_length);

// "Title: {title}\nDescription: {description}", both trimmed, an empty one "(none)".
std::string title_description_block(std::string_view title, std::string_view description);

// One line per open heading: "{word}: {n} = {term}; ..." numbered by each term's
// place among `terms` (the distinct heading terms).
std::string build_term_selection_body(std::string_view title, std::string_view description,
                                      const std::vector<Heading>& open, const std::vector<std::string>& terms);
std::string build_suggestion_selection_body(std::string_view title, std::string_view description,
                                            const std::vector<std::string>& suggestions);

// Template and body trimmed, the first 12 feedback messages as a list after the
// rejection line, then the instruction.
std::string assemble_getty_prompt(std::string_view prompt_template, std::string_view body,
                                  const std::vector<std::string>& feedback, std::string_view instruction);

// The entries the answer chose, in answer order and at most `limit` of them, or the
// message that goes back to the AI as feedback.
Result<std::vector<std::string>> validate_getty_selection_answer(std::string_view answer,
                                                                 const std::vector<std::string>& list,
                                                                 std::optional<std::size_t> limit);

// The candidates the prompt preview shows when a file has none cached.
Candidates sample_getty_candidates();

}  // namespace quillet::ai::getty_keywords
