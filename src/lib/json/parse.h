#pragma once
// Parsing JSON text into a json::Value.
//
// One document, strict RFC 8259 (no comments, no trailing commas, no NaN or
// Infinity, whitespace is space, tab, LF and CR only, nothing but whitespace after
// the value), at most 127 levels of nesting. Integers that are not negative and fit
// 64 bits become U64, negative ones that fit I64, everything else (fractions,
// exponents, -0, integers too large) F64. A key repeated in one object keeps its
// first position and takes the last value.
//
// Errors read like "expected `,` or `]` at line 3 column 7".
//
// With `numbers_as_text`, every number becomes a String holding the number as the
// document spells it ("3.50", "1e05", "-0"): for documents whose numbers are text
// another program printed bare. Which texts are numbers, and the errors, do not
// change, but for a number past the range of doubles ("1e400"): never converted,
// it is text like any other.
//
// With `out_of_range_as_text`, numbers are converted as without options, but one
// past the range of doubles becomes a String of its spelling where it would fail
// the whole document with "number out of range".

#include <string_view>

#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::json {

class TextReader;

struct ParseOptions {
  bool numbers_as_text = false;
  bool out_of_range_as_text = false;
};

Result<Value> parse_json_value(std::string_view text);
// The same; on failure `ended_early` tells whether the text stopped inside the
// value (more text could complete it) rather than holding a wrong byte.
Result<Value> parse_json_value(std::string_view text, bool& ended_early);
Result<Value> parse_json_value(std::string_view text, ParseOptions options);

// Reads the value whose first token is the reader's current one (see TextReader).
bool read_value(TextReader& r, Value& out);

}  // namespace quillet::json
