#pragma once
// Reading a metadata job's result stream: the connector writes one JSON event per
// line, and exactly one of them carries the model's answer, a JSON envelope of one
// row per file, possibly inside a Markdown code fence.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/automation/result_rows.h"

namespace quillet::runner::automation_result {

// The whole stream is read into memory, so it is bounded before it is parsed.
inline constexpr std::uint64_t kResultStreamMaxBytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t kResultResponseMaxBytes = 1024 * 1024;
inline constexpr std::size_t kResultRowsMax = 10;

// The model's answer; unknown members are refused.
struct GeminiEnvelope {
  std::vector<GeminiRow> rows;
};
QUILLET_JSON_RECORD(GeminiEnvelope);

// The JSON text inside an answer: the trimmed answer, or the trimmed body of the
// code fence it starts with (the opening line's language tag is not looked at,
// the last fence mark closes it, only white space may follow).
Result<std::string> unwrap_answer(std::string_view response);

// The rows (1 to 10) of the stream's single answer, in answer order. Failures are
// the coded errors automationResultRead, automationResultTooLarge and
// automationResultInvalid; the first failing line ends the reading. The connector
// wrote the file: anything but a regular file there, a link included, is
// automationResultRead "not a regular file", never followed or waited on.
Result<std::vector<GeminiRow>> read_result_stream(const std::filesystem::path& path);

}  // namespace quillet::runner::automation_result
