#pragma once
// Every error text of JSON reading and writing is built here, so the wording
// stays identical across the value reader, the text reader and the writer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillet::json {

class Value;

// What a reader found where it expected something else.
struct Found {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Seq, Map };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::string_view s;
};

Found found_of(const Value& v);
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const Found& f);

namespace msg {

std::string invalid_type(const Found& found, std::string_view expected);
std::string invalid_value(const Found& found, std::string_view expected);
std::string invalid_length(size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string name_list(std::span<const std::string_view> names);

inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";
inline constexpr std::string_view kFewerElements = "fewer elements in array";
inline constexpr std::string_view kSingleKeyMap = "map with a single key";
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kUnit = "unit";

// Malformed text.
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedDoubleQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kDocumentTooLarge = "document too large";

// message + " at line L column C" for the reader index `index` in text: the line
// counted from 1, the column the number of bytes of that line up to index.
std::string at_position(std::string_view message, std::string_view text, size_t index);

}  // namespace msg

// Shortest text that reads back to the same number. JSON form: ".0" on integral
// values, exponent form outside [1e-5, 1e16) (f64) or [1e-6, 1e13) (f32).
// The buffer must hold 32 bytes; returns the length. Finite values only.
size_t format_double(double v, char* out);
size_t format_float(float v, char* out);
// The same number written without exponent, ".0" on integral values; as error
// texts show a found float.
std::string display_double(double v);

}  // namespace quillet::json
