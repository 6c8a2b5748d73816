#pragma once
// The error value of every Gemini operation, and the reading of replies: capped
// bodies, JSON bodies, and non-success replies turned into one error with the
// HTTP status and the server's Retry-After delay. This layer never retries; the
// callers decide from `status`.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/http.h"
#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::ai::gemini_api {

struct GeminiApiError {
  // Shown to callers and, through them, to users.
  std::string message;
  // The HTTP status of a non-success Gemini reply; absent for every other failure.
  std::optional<uint16_t> status;
  // Whole seconds from the reply's Retry-After header.
  std::optional<uint64_t> retry_after_secs;
};

template <class T>
using GeminiResult = Result<T, GeminiApiError>;
using GeminiStatus = Result<void, GeminiApiError>;

// First line of the text (without a CR before the LF), at most 1,000 characters.
GeminiApiError gemini_error(std::string_view message);
// An HTTP client or file-system failure, by its display text.
GeminiApiError gemini_error_from(const Error& error);
// A JSON reader's failure: "Gemini response parse error: <description>".
GeminiApiError gemini_parse_error(const Error& error);

// Seconds from the first Retry-After header: visible ASCII, an optional single
// "+" and decimal digits that fit 64 bits, nothing else (no blanks, no dates).
std::optional<uint64_t> parse_retry_after(const http::Headers& headers);

// A reply's body is read under the token its send was raced against, so that a
// server that stalls after the head holds no one who has given up on it.

// The body, at most `limit` bytes: with `truncate` cut there, without it refused
// beyond ("Gemini response exceeded the allowed size."). A fired token ends the
// read with err::automation_preparation_cancelled.
GeminiResult<std::string> read_capped_body(http::Response& reply, size_t limit, bool truncate,
                                           std::stop_token token);
// A success body under the 4 MiB cap, parsed as one JSON value.
GeminiResult<json::Value> gemini_read_body(http::Response& reply, std::stop_token token);
// A 2xx reply passes unread; any other becomes "Gemini API <status>: <detail>"
// with its status and Retry-After, the detail read from at most 64 KiB of body.
// A fired token ends the read with err::automation_preparation_cancelled.
GeminiResult<http::Response> read_gemini_error(http::Response reply, std::stop_token token);

}  // namespace quillet::ai::gemini_api
