/*
 * Reads Gemini replies under size limits and turns failures into a GeminiApiError. Client and
 * parse errors pass through one function that shortens them to a single line; an error reply
 * instead gets a message built from its status and body, with the status and any retry delay kept
 * as separate values. Both body readers share the capped read, where cancellation takes precedence
 * over other failures.
 */
#include "ai/gemini_api/errors.h"

#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/text.h"

namespace quillet::ai::gemini_api {
namespace {

constexpr size_t kSuccessBodyLimit = 4 * 1024 * 1024;
constexpr size_t kErrorBodyLimit = 64 * 1024;
constexpr size_t kMessageChars = 1000;
constexpr size_t kDetailChars = 700;

}  // namespace

GeminiApiError gemini_error(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  // The carriage return is dropped only when a newline followed it: "a\r\nb" gives "a", while a
  // lone trailing one stays.
  if (line.size() < message.size() && line.ends_with('\r')) line.remove_suffix(1);
  return GeminiApiError{std::string(utf8_prefix(line, kMessageChars)), std::nullopt, std::nullopt};
}

GeminiApiError gemini_error_from(const Error& error) { return gemini_error(error.text); }

GeminiApiError gemini_parse_error(const Error& error) {
  return gemini_error("Gemini response parse error: " + error.text);
}

// Accepts whole seconds only, with an optional leading plus: "+30" gives 30. The date form of the
// header, an empty value or one with other characters counts as no delay given.
std::optional<uint64_t> parse_retry_after(const http::Headers& headers) {
  const std::string* value = http::find_header(headers, "retry-after");
  if (!value) return std::nullopt;
  for (char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t seconds = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so a value beyond 64 bits is refused rather than wrapped to a
    // short delay.
    if (seconds > (UINT64_MAX - d) / 10) return std::nullopt;
    seconds = seconds * 10 + d;
  }
  return seconds;
}

GeminiResult<std::string> read_capped_body(http::Response& reply, size_t limit, bool truncate,
                                           std::stop_token token) {
  auto body = reply.read_body(limit, truncate, token);
  // Asked first because a cut read also arrives as a failed body, and the caller must see the
  // cancellation, not a transfer error.
  if (!body && token.stop_requested()) return gemini_error(err::automation_preparation_cancelled.text());
  if (!body) return gemini_error_from(body.take_error());
  if (body->refused) return gemini_error("Gemini response exceeded the allowed size.");
  return std::move(body->bytes);
}

GeminiResult<json::Value> gemini_read_body(http::Response& reply, std::stop_token token) {
  auto bytes = read_capped_body(reply, kSuccessBodyLimit, false, token);
  if (!bytes) return bytes.take_error();
  auto value = json::parse_json_value(*bytes);
  if (!value) return gemini_parse_error(value.take_error());
  return std::move(*value);
}

GeminiResult<http::Response> read_gemini_error(http::Response reply, std::stop_token token) {
  const uint16_t status = reply.status();
  // Success hands the reply back with its body unread, for the caller to read under its own limit.
  if (status >= 200 && status <= 299) return reply;
  // The header first: the body read below may end the transfer.
  const auto retry_after = parse_retry_after(reply.headers());
  // A body that cannot be read counts as empty; the status still tells the story.
  auto bytes = read_capped_body(reply, kErrorBodyLimit, true, token);
  if (!bytes && token.stop_requested()) return bytes.take_error();
  // The body may be cut at the limit in the middle of a character, so the bytes are made valid
  // UTF-8 before parsing.
  const std::string text = utf8_lossy(bytes ? *bytes : std::string());

  std::string detail;
  bool from_json = false;
  if (auto parsed = json::parse_json_value(text); parsed) {
    if (const json::Value* error = parsed->find("error"); error && error->is_object()) {
      if (const json::Value* message = error->find("message"); message && message->is_string()) {
        detail = collapse_whitespace(message->as_string());
        from_json = true;
      }
    }
  }
  // Covers plain text, JSON without a string message, and JSON that was cut short and no longer
  // parses: the raw text becomes the detail.
  if (!from_json) detail = collapse_whitespace(text);
  // The dots count towards the limit: 701 characters become 697 and "...", 700 in all.
  if (utf8_scalar_count(detail) > kDetailChars) detail = std::string(utf8_prefix(detail, kDetailChars - 3)) + "...";
  // Also reached when the JSON message was present but blank, since the raw body is not used then.
  if (detail.empty()) {
    detail = http::reason_phrase(status);
    if (detail.empty()) detail = "request failed";
  }
  return GeminiApiError{"Gemini API " + std::to_string(status) + ": " + detail, status, retry_after};
}

}  // namespace quillet::ai::gemini_api
