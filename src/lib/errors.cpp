/*
 * Builds the error texts the program passes around as strings, and takes the prefixed ones apart
 * again. Paths and system errors are turned into text first, then coded_error puts the prefix,
 * code and bar in front. The two readers depend on that layout and return views into the caller's
 * text, which must outlive them.
 */
#include "lib/errors.h"

#include <cstring>

#include "lib/text.h"

namespace quillet {

std::string coded_error(ErrorCode code, std::string_view detail) {
  std::string out;
  out.reserve(kCodedErrorPrefix.size() + code.text().size() + 1 + detail.size());
  // The detail is not escaped: readers split at the first bar, so a detail may hold bars but a
  // code may not.
  out.append(kCodedErrorPrefix).append(code.text()).push_back('|');
  out.append(detail);
  return out;
}

std::string coded_error_code_only(ErrorCode code) {
  std::string out(kCodedErrorPrefix);
  out.append(code.text());
  return out;
}

std::string bare_error(ErrorCode code, std::string_view detail) {
  std::string out(code.text());
  out.append(": ").append(detail);
  return out;
}

std::string coded_error_str(ErrorCode code, const std::filesystem::path& path) {
  return coded_error(code, path_to_text(path));
}

std::string path_not_utf8_error(std::string_view path) {
  return coded_error(err::pathNotUtf8, utf8_lossy(path) + ": the path is not valid UTF-8");
}

Status require_utf8_path(std::string_view path) {
  if (is_valid_utf8(path)) return {};
  return Error{path_not_utf8_error(path)};
}

std::string io_error_to_string(int os_error) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(os_error, buf, sizeof buf);
  // Copied into a string here because msg may point into buf, which ends with this call.
  std::string out = msg ? msg : "Unknown error";
  out += " (os error " + std::to_string(os_error) + ")";
  return out;
}

std::string io_error_to_string(const std::error_code& ec) {
  // Only these categories hold errno values; another category's number would get an unrelated
  // strerror text.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error_to_string(ec.value());
  return ec.message();
}

std::string path_error_text(const std::filesystem::path& path, int os_error) {
  return path_to_text(path) + ": " + io_error_to_string(os_error);
}

std::string path_error_text(const std::filesystem::path& path, const std::error_code& ec) {
  return path_to_text(path) + ": " + io_error_to_string(ec);
}

std::string path_error_text(const std::filesystem::path& path, std::string_view system_text) {
  std::string out = path_to_text(path) + ": ";
  out += system_text;
  return out;
}

std::string coded_error_io(ErrorCode code, int os_error) {
  return coded_error(code, io_error_to_string(os_error));
}

std::string coded_error_io(ErrorCode code, const std::error_code& ec) {
  return coded_error(code, io_error_to_string(ec));
}

std::string_view coded_error_code(std::string_view text) {
  // substr clamps its length, so a text shorter than the prefix, even an empty one, just fails to
  // match.
  if (text.substr(0, kCodedErrorPrefix.size()) != kCodedErrorPrefix) return {};
  text.remove_prefix(kCodedErrorPrefix.size());
  // Without a bar, find gives npos and the whole rest is the code: "quillet:dbOpen" and
  // "quillet:dbOpen|a|b" both give "dbOpen".
  return text.substr(0, text.find('|'));
}

std::string_view coded_error_detail(std::string_view text) {
  if (text.substr(0, kCodedErrorPrefix.size()) != kCodedErrorPrefix) return text;
  auto bar = text.find('|');
  return bar == std::string_view::npos ? std::string_view{} : text.substr(bar + 1);
}

}  // namespace quillet

namespace quillet {

std::span<const ErrorCode> all_error_codes() {
#define QUILLET_ERROR_CODE_ENTRY(name, text) ErrorCodeTable::name,
  // Static storage keeps the returned span valid after the call.
  static constexpr ErrorCode table[] = {QUILLET_ERROR_CODES(QUILLET_ERROR_CODE_ENTRY)};
#undef QUILLET_ERROR_CODE_ENTRY
  return table;
}

}  // namespace quillet
