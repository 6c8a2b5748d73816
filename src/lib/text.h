#pragma once
// Small text helpers shared by every module.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillet {

// UTF-8 text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Unicode White_Space.
bool is_unicode_white_space(char32_t cp);
// The text without leading and trailing Unicode white space; ill-formed bytes are
// never white space.
std::string trim_unicode_whitespace(std::string_view text);

// ASCII letter case only: other bytes, UTF-8 sequences included, stay as they are.
inline bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool ascii_case_insensitive_equal(std::string_view a, std::string_view b);

// A path as display text (lossy where the name is not UTF-8).
std::string path_to_text(const std::filesystem::path& path);

// RFC 3339 UTC with milliseconds and "Z", e.g. 2026-12-16T19:13:04.123Z.
std::string now_rfc3339_utc();

}  // namespace quillet
