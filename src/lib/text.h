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

// A path as display text (lossy where the name is not UTF-8).
std::string path_to_text(const std::filesystem::path& path);

// RFC 3339 UTC with milliseconds and "Z", e.g. 2026-12-16T19:13:04.123Z.
std::string now_rfc3339_utc();

}  // namespace quillet
