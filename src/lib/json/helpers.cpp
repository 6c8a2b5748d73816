/*
 * Moves data between parsed JSON values and plain C++ types: ids picked out of a list of elements,
 * strings wrapped into an array, an integer narrowed to 32 bits. The functions share no state, and
 * input that does not qualify is skipped or gives an empty optional.
 */
#include "lib/json/helpers.h"

#include <limits>

namespace quillet::json {

namespace {

bool usable_model_id(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the < 0x20 test,
    // rejecting ordinary UTF-8 text.
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < id.size()) {
      unsigned char next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> collect_model_ids(const std::vector<Value>& elements) {
  std::vector<std::string> ids;
  for (const Value& element : elements) {
    const Value* id = element.find("id");
    const std::string* text = id ? id->if_string() : nullptr;
    if (!text || !usable_model_id(*text)) continue;
    if (ids.empty()) ids.reserve(4);
    ids.push_back(*text);
  }
  return ids;
}

Value string_array(const std::vector<std::string>& items) {
  Array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return Value(std::move(a));
}

std::optional<std::int32_t> json_int_as_i32(const Value* v) {
  if (v == nullptr) return std::nullopt;
  // Range is checked before narrowing: 2147483647 passes, 2147483648 gives none.
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return static_cast<std::int32_t>(v->as_u64());
  if (v->is_i64() && v->as_i64() >= std::numeric_limits<std::int32_t>::min() &&
      v->as_i64() <= std::numeric_limits<std::int32_t>::max())
    return static_cast<std::int32_t>(v->as_i64());
  return std::nullopt;
}

}  // namespace quillet::json
