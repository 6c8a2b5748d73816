/*
 * Turns loosely typed JSON values into text, integers, flags and lists. The text rule is the base
 * of the list reader, and the integer rule sets the range the flag reader accepts. The readers
 * that take a pointer test it for null first, so the result of a failed lookup can be passed
 * straight in.
 */
#include "models/catalog/ims_values.h"

#include <limits>

#include "lib/json/write.h"
#include "lib/text.h"

namespace quillet::models {

std::optional<std::string> ims_value_as_text(const json::Value* value) {
  if (!value || value->is_null()) return std::nullopt;
  switch (value->kind()) {
    case json::Kind::String:
      return value->as_string();
    case json::Kind::Bool:
      return std::string(value->as_bool() ? "true" : "false");
    default:
      return json::write_compact(*value);
  }
}

std::optional<std::int64_t> ims_value_as_integer(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_i64()) return value->as_i64();
  // The bound is tested before the cast: 9223372036854775807 passes, one more gives none instead
  // of wrapping to a negative number.
  if (value->is_u64() && value->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->as_u64());
  return std::nullopt;
}

std::optional<bool> ims_value_as_flag(const json::Value* value) {
  if (!value) return std::nullopt;
  switch (value->kind()) {
    case json::Kind::Bool:
      return value->as_bool();
    case json::Kind::U64:
    case json::Kind::I64: {
      auto n = ims_value_as_integer(value);
      if (!n) return std::nullopt;
      return *n != 0;
    }
    case json::Kind::String: {
      // The text is not trimmed, so "TRUE" is true but " true" gives none.
      const std::string& s = value->as_string();
      if (s == "1" || ascii_case_insensitive_equal(s, "true")) return true;
      if (s == "0" || ascii_case_insensitive_equal(s, "false")) return false;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> ims_value_as_strict_bool(const json::Value* value) {
  if (value && value->is_bool()) return value->as_bool();
  return std::nullopt;
}

std::vector<std::string> split_keyword_text(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last character so that the end closes the final piece: "a, b;;c" gives
  // "a", "b" and "c".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',' && text[i] != ';') continue;
    std::string piece = trim_unicode_whitespace(text.substr(start, i - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = i + 1;
  }
  return out;
}

std::vector<std::string> ims_value_as_list(const json::Value* value) {
  if (!value) return {};
  switch (value->kind()) {
    case json::Kind::Null:
    case json::Kind::Object:
      return {};
    case json::Kind::String:
      return split_keyword_text(value->as_string());
    case json::Kind::Array: {
      std::vector<std::string> out;
      // Elements are not split again: ["a,b", null, 3] gives "a,b" and "3".
      for (const json::Value& e : value->as_array())
        if (auto t = ims_value_as_text(&e)) out.push_back(std::move(*t));
      return out;
    }
    default:
      // Null has its own case above, because its text is absent and could not be dereferenced
      // here.
      return {*ims_value_as_text(value)};
  }
}

}  // namespace quillet::models
