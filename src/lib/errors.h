#pragma once
// Coded errors: "quillet:" + code + "|" + detail. The front end translates by code;
// the detail is free text for the user or a log.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/error_codes.h"
#include "lib/result.h"

namespace quillet {

inline constexpr std::string_view kCodedErrorPrefix = "quillet:";

std::string coded_error(ErrorCode code, std::string_view detail);
// The code-only form, for callers that have no detail.
std::string coded_error_code_only(ErrorCode code);
// Path detail; byte sequences that are not UTF-8 show as U+FFFD.
std::string coded_error_str(ErrorCode code, const std::filesystem::path& path);
// A path the catalog stores, looks up or journals as text must be UTF-8 as it
// stands: its lossy form names another file, or none. The refusal is
// "quillet:pathNotUtf8|<path with U+FFFD>: the path is not valid UTF-8".
std::string path_not_utf8_error(std::string_view path);
Status require_utf8_path(std::string_view path);
// Operating-system error detail: "<strerror text> (os error N)".
std::string coded_error_io(ErrorCode code, int os_error);
std::string coded_error_io(ErrorCode code, const std::error_code& ec);

// The I/O detail of a file read as text whose bytes are not UTF-8.
inline constexpr std::string_view kInvalidUtf8Stream = "stream did not contain valid UTF-8";

std::string io_error_to_string(int os_error);
std::string io_error_to_string(const std::error_code& ec);
// "<path>: <system error text>", the plain text of a failed call on `path`: the path
// as display text (ill-formed UTF-8 as U+FFFD), then io_error_to_string's text, or
// the text the system gave as it stands (a bare strerror, a desktop service's message).
std::string path_error_text(const std::filesystem::path& path, int os_error);
std::string path_error_text(const std::filesystem::path& path, const std::error_code& ec);
std::string path_error_text(const std::filesystem::path& path, std::string_view system_text);

// Failing Result in one step: return fail_coded("dbOpen", detail);
inline Error fail_coded(ErrorCode code, std::string_view detail) {
  return Error{coded_error(code, detail)};
}

// Failing Result with the code-only form: the prefix and the code, no detail.
inline Error fail_code_only(ErrorCode code) { return Error{coded_error_code_only(code)}; }

// Failing Result with a bare code: the code's text alone, no prefix, no detail.
inline Error fail_bare(ErrorCode code) { return Error{std::string(code.text())}; }
// A bare code with a detail: "<code>: <detail>", no prefix.
std::string bare_error(ErrorCode code, std::string_view detail);
inline Error fail_bare(ErrorCode code, std::string_view detail) { return Error{bare_error(code, detail)}; }
// Whether `error` is one of `code`'s bare errors with a detail (bare_error).
inline bool is_bare_error(std::string_view error, ErrorCode code) {
  return error.size() > code.text().size() && error.starts_with(code.text()) && error[code.text().size()] == ':';
}

// Reading a coded error: the code is the text between the prefix and the first
// "|"; the detail everything after that bar. Texts without the prefix have no code.
std::string_view coded_error_code(std::string_view text);
std::string_view coded_error_detail(std::string_view text);

}  // namespace quillet
