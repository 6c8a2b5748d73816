#pragma once
// Turning an AI answer of a Motion Array or shortening request into usable values,
// or into a plain sentence that the run log shows and the retry feeds back to the
// model: the JSON object inside the answer text, the answer's keywords mapped onto
// the file's candidates, the candidates left out, and the final title.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::ai::motion_array {

// The whole answer (a code fence around it dropped), or else the text from its
// first "{" to its last "}", as a JSON object.
Result<json::Object> parse_model_json_object(std::string_view answer);

// The candidates the answer's `keywords` names, each once, in the answer's order
// and the candidate list's spelling, at most `target`. Answer and candidates meet
// by their trimmed lower-case form; of candidates sharing one, the first spelling
// is the one kept. Not an array (or missing): nothing.
std::vector<std::string> match_answer_keywords(const json::Value* keywords, const std::vector<std::string>& candidates,
                                               std::uint64_t target);

// The candidates, in stored order, that no final keyword names (compared trimmed
// and lower-cased); a candidate stored twice and not kept is listed twice.
std::vector<std::string> removed_candidate_keywords(const std::vector<std::string>& candidates,
                                                    const std::vector<std::string>& final_keywords);

// A source title within the limit is kept whatever the answer says; a longer one
// must be replaced by an answer title that passes check_shortened_title.
Result<std::string> resolve_motionarray_title(const json::Value* title, std::string_view source_title,
                                              std::uint64_t title_limit);
// The answer's title with its white space runs made single spaces, when it is a
// non-empty text of at most `title_limit` characters.
Result<std::string> check_shortened_title(const json::Value* title, std::uint64_t title_limit);

}  // namespace quillet::ai::motion_array
