#pragma once
// Checking a metadata answer against the batch it was asked for, and the user
// prompt of each answer attempt, which after a rejected answer tells the model
// what to fix.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "models/automation/jobs.h"
#include "models/automation/result_rows.h"

namespace quillet::ai::gemini_dispatch {

// Every reason found, in the order found; never empty on failure.
using RowRejection = std::vector<std::string>;

// The answer must be one JSON document `{"rows":[...]}` with one row per item,
// each row naming its item's identity token in `filename` (trimmed, compared byte
// for byte), a non-blank title and description and a list of string keywords
// (cleaned by `dedupe_result_keywords`). Gives the cleaned rows in answer order,
// or every reason the answer is refused.
Result<std::vector<GeminiRow>, RowRejection> validate_gemini_rows(std::string_view answer,
                                                                  const std::vector<AutomationJobItem>& items);

// The batch prompt, the instruction naming the expected row count and the answer
// shape, and, when reasons are given, a correction block listing the first 12.
std::string regeneration_feedback_prompt(std::string_view prompt, uint64_t expected_rows,
                                         const std::vector<std::string>& reasons);

}  // namespace quillet::ai::gemini_dispatch
