#pragma once
// How the values of an ImStocker metadata set (and of the catalog's stored set
// documents, which share its shape) are read: tolerant rules that turn any JSON
// value, or a missing one, into a text, a three-valued flag, a list or a number.
// Wrong types never fail; they give an absent value or an empty list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"

namespace quillet::models {

// Missing (nullptr) or null: none. A string as it is (not trimmed), true/false as
// "true"/"false", a number as its JSON text, an array or object as compact JSON.
std::optional<std::string> ims_value_as_text(const json::Value* value);

// Three-valued. A boolean is itself; an integer that fits 64 signed bits is true
// when not 0 (larger integers and fractions: none); the strings "1" and "0", and
// "true"/"false" in any ASCII letter case; everything else none.
std::optional<bool> ims_value_as_flag(const json::Value* value);

// Missing, null or an object: empty. A string is split at every "," and ";", the
// pieces trimmed of white space and empty ones dropped. An array gives each
// element by the text rule, nulls skipped, nothing trimmed. A number or boolean
// gives one item, its text.
std::vector<std::string> ims_value_as_list(const json::Value* value);

// A JSON boolean, else none.
std::optional<bool> ims_value_as_strict_bool(const json::Value* value);

// A JSON integer that fits 64 signed bits, else none.
std::optional<std::int64_t> ims_value_as_integer(const json::Value* value);

// A keyword text split at every "," and ";", each piece trimmed of Unicode white
// space, empty pieces dropped, order kept.
std::vector<std::string> split_keyword_text(std::string_view text);

}  // namespace quillet::models
