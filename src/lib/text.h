#pragma once
// Small text helpers shared by every module.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// UTF-8 text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The byte offset of the first ill-formed UTF-8 sequence; none for valid text.
std::optional<size_t> first_invalid_utf8(std::string_view bytes);
// Unicode White_Space.
bool is_unicode_white_space(char32_t cp);
// Control characters: U+0000 to U+001F and U+007F to U+009F.
bool is_unicode_control(char32_t cp);
// Whether the text holds any white space / control character; ill-formed bytes are
// neither.
bool has_unicode_white_space(std::string_view text);
bool has_control_character(std::string_view text);
// The text without leading and trailing Unicode white space; ill-formed bytes are
// never white space.
std::string trim_unicode_whitespace(std::string_view text);
// The pieces between runs of Unicode white space, empty ones dropped; views into
// `text`. Ill-formed bytes are never white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
// The bytes as UTF-8 (ill-formed sequences as U+FFFD), every run of Unicode white
// space made one space, none at either end.
std::string collapse_whitespace(std::string_view bytes);
// Unicode scalar values in the text; each ill-formed byte counts as one.
size_t utf8_scalar_count(std::string_view text);
// The longest prefix of at most `max_scalars` scalar values (counted as above).
std::string_view utf8_prefix(std::string_view text, size_t max_scalars);

// Every non-overlapping occurrence of `find`, left to right, replaced by `value`;
// inserted text is not scanned again. An empty `find` changes nothing.
std::string replace_every(std::string_view text, std::string_view find, std::string_view value);

// A decimal float that is the whole text: an optional sign, then digits with an
// optional point and exponent, or "inf", "infinity" or "nan" in any case. Values
// beyond the range of a double become infinite (or zero). No white space.
std::optional<double> parse_decimal_f64(std::string_view text);

// Appends the text as a program's debug form shows it inside double quotes:
// backslash, double quote, NUL, tab, CR and LF as \\, \", \0, \t, \r, \n; other
// characters that are not printable (controls, format characters, surrogates,
// private use, unassigned, separators other than the space) as \u{<hex>}.
// Ill-formed bytes are copied as they are.
void append_debug_escaped(std::string& out, std::string_view text);
// The text in double quotes, escaped as above.
std::string debug_quoted(std::string_view text);

// ASCII letter case only: other bytes, UTF-8 sequences included, stay as they are.
inline bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_case_insensitive_equal(std::string_view a, std::string_view b);

// A UUID in one of its written forms: 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, or it after "urn:uuid:". Letter case of
// the digits is free; nothing else (no white space) is allowed.
bool is_uuid_text(std::string_view text);

// A path as display text (lossy where the name is not UTF-8).
std::string path_to_text(const std::filesystem::path& path);

// RFC 3339 UTC with milliseconds and "Z", e.g. 2026-12-16T19:13:04.123Z.
std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t);
// RFC 3339 UTC with nine fractional digits and "Z", e.g. 2026-12-16T19:13:04.123456789Z.
std::string rfc3339_utc_nanos(std::chrono::system_clock::time_point t);
// The same from a file time's parts; any seconds value formats, past the clock's range too.
std::string rfc3339_utc_nanos(std::int64_t seconds, std::uint32_t nanoseconds);
// The catalog's time text, in every row it stamps: RFC 3339 UTC with the offset
// "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that keep every non-zero digit.
std::string catalog_timestamp(std::chrono::system_clock::time_point t);

}  // namespace quillet
