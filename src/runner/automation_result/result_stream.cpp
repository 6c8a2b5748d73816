#include "runner/automation_result/result_stream.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "lib/read_file.h"
#include "lib/text.h"

namespace quillet::runner::automation_result {

QUILLET_JSON_RECORD_DEFINE_WITH(GeminiEnvelope, record_options().strict(), field<&Self::rows>("rows"));

namespace {

// One line of the stream. Connectors write progress events of their own kinds
// beside the answer, so members other than these two are skipped.
struct ResultStreamEvent {
  std::string type;
  std::optional<std::string> response;
};
QUILLET_JSON_RECORD(ResultStreamEvent);
QUILLET_JSON_RECORD_DEFINE(ResultStreamEvent,
    field<&Self::type>("type"),
    field<&Self::response>("response"));

constexpr std::string_view kFenceMark = "```";
constexpr std::string_view kAnswerEvent = "gemini_response";

Error invalid_result(std::string_view detail) { return fail_coded(err::automationResultInvalid, detail); }

// The stream's text, refusing more than the bound. The size is checked before the
// read, and the read itself stops one byte past the bound, so a stream that keeps
// growing while it is read (a connector still writing) is still refused instead of
// being taken into memory whole. The connector wrote the file: a link is never
// followed to what it names, and only a regular file is read.
Result<std::string> read_bounded_stream(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error{coded_error_io(err::automationResultRead, errno)};
  if (!S_ISREG(st.st_mode)) return fail_coded(err::automationResultRead, read_failure_text(kNotRegularFile));
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > kResultStreamMaxBytes) return fail_coded(err::automationResultTooLarge, fmt::format("{} bytes", size));
  std::string text;
  if (const int error = read_file_prefix(path, kResultStreamMaxBytes + 1, text, PrefixReadRule::regular_file_no_follow);
      error != 0) {
    return fail_coded(err::automationResultRead, read_failure_text(error));
  }
  if (text.size() > kResultStreamMaxBytes) {
    return fail_coded(err::automationResultTooLarge, fmt::format("{} bytes", text.size()));
  }
  if (!is_valid_utf8(text)) return fail_coded(err::automationResultRead, kInvalidUtf8Stream);
  return text;
}

}  // namespace

Result<std::string> unwrap_answer(std::string_view response) {
  const std::string trimmed = trim_unicode_whitespace(response);
  if (!trimmed.starts_with(kFenceMark)) return trimmed;
  const std::size_t first_break = trimmed.find('\n');
  if (first_break == std::string::npos) return invalid_result("unterminated JSON fence");
  const std::string_view body = std::string_view(trimmed).substr(first_break + 1);
  const std::size_t closing = body.rfind(kFenceMark);
  if (closing == std::string_view::npos) return invalid_result("unterminated JSON fence");
  if (!trim_unicode_whitespace(body.substr(closing + kFenceMark.size())).empty()) {
    return invalid_result("text after JSON fence");
  }
  return trim_unicode_whitespace(body.substr(0, closing));
}

Result<std::vector<GeminiRow>> read_result_stream(const std::filesystem::path& path) {
  const std::string text = QTRY(read_bounded_stream(path));
  std::optional<std::string> answer;
  std::size_t answers = 0;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    start = next;
    ++line_number;
    if (trim_unicode_whitespace(line).empty()) continue;

    Result<ResultStreamEvent> event = json::from_text<ResultStreamEvent>(line);
    if (!event.ok()) return invalid_result(fmt::format("line {}: {}", line_number, event.error()));
    if (event->type != kAnswerEvent) continue;
    if (!event->response) return invalid_result("response is missing");
    if (event->response->size() > kResultResponseMaxBytes) {
      return fail_coded(err::automationResultTooLarge, fmt::format("response {} bytes", event->response->size()));
    }
    if (++answers == 1) answer = std::move(event->response);
  }
  if (answers != 1) return invalid_result(fmt::format("expected one gemini_response, found {}", answers));

  const std::string json_text = QTRY(unwrap_answer(*answer));
  Result<GeminiEnvelope> envelope = json::from_text<GeminiEnvelope>(json_text);
  if (!envelope.ok()) return invalid_result(envelope.error());
  if (envelope->rows.empty() || envelope->rows.size() > kResultRowsMax) {
    return invalid_result(fmt::format("rows: {}", envelope->rows.size()));
  }
  return std::move(envelope->rows);
}

}  // namespace quillet::runner::automation_result
