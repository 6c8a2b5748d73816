#pragma once
// JSON helpers shared by several modules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/value.h"

namespace quillet::json {

// The `id` of each element of a model-list reply, in order, duplicates kept. An
// element counts only when it is an object whose `id` is a string of 1 to 200
// bytes without control characters (U+0000-U+001F, U+007F-U+009F); other
// elements are skipped.
std::vector<std::string> collect_model_ids(const std::vector<Value>& elements);

// The texts as a JSON array of strings, in order.
Value string_array(const std::vector<std::string>& items);

// A JSON integer that fits in 32 signed bits; none for a fraction, a larger
// number, another type or no value.
std::optional<std::int32_t> json_int_as_i32(const Value* value);

}  // namespace quillet::json
