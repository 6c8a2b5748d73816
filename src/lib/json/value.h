#pragma once
// json::Value: the program's one JSON value tree. Numbers keep their kind apart:
// unsigned 64-bit (every non-negative integer that fits), signed 64-bit (negative
// integers only) and double. Objects keep insertion order (see OrderedMap).

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/json/ordered_map.h"

namespace quillet::json {

class Value;
using Array = std::vector<Value>;
using Object = OrderedMap<Value>;

enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : v_(b) {}
  template <class I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                 !std::is_same_v<I, char> && !std::is_same_v<I, char8_t> &&
                                 !std::is_same_v<I, char16_t> && !std::is_same_v<I, char32_t> &&
                                 !std::is_same_v<I, wchar_t>,
                             int> = 0>
  Value(I n) {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        v_.template emplace<3>(static_cast<int64_t>(n));
        return;
      }
    }
    v_.template emplace<2>(static_cast<uint64_t>(n));
  }
  Value(double d) : v_(std::in_place_index<4>, d) {}
  Value(float f) : v_(std::in_place_index<4>, static_cast<double>(f)) {}
  Value(std::string s) : v_(std::in_place_index<5>, std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_index<5>, s) {}
  Value(const char* s) : v_(std::in_place_index<5>, s) {}
  Value(Array a) : v_(std::in_place_index<6>, std::move(a)) {}
  Value(Object o) : v_(std::in_place_index<7>, std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
  bool is_u64() const { return kind() == Kind::U64; }
  bool is_i64() const { return kind() == Kind::I64; }
  bool is_f64() const { return kind() == Kind::F64; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Typed access; the value must be of that kind (checked: a mismatch throws
  // std::bad_variant_access, a programming error).
  bool as_bool() const { return std::get<1>(v_); }
  bool& as_bool() { return std::get<1>(v_); }
  uint64_t as_u64() const { return std::get<2>(v_); }
  uint64_t& as_u64() { return std::get<2>(v_); }
  int64_t as_i64() const { return std::get<3>(v_); }
  int64_t& as_i64() { return std::get<3>(v_); }
  double as_f64() const { return std::get<4>(v_); }
  double& as_f64() { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  std::string& as_string() { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }
  Object& as_object() { return std::get<7>(v_); }

  // Checked access without preconditions: nullptr when the kind differs.
  const std::string* if_string() const { return std::get_if<5>(&v_); }
  const Array* if_array() const { return std::get_if<6>(&v_); }
  Array* if_array() { return std::get_if<6>(&v_); }
  const Object* if_object() const { return std::get_if<7>(&v_); }
  Object* if_object() { return std::get_if<7>(&v_); }

  // Member lookup: nullptr when this is not an object or the key is missing.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

// Same kind and equal content: numbers of different kinds differ (1 != 1.0),
// floats compare as floats, objects compare regardless of key order.
bool json_values_equal(const Value& a, const Value& b);
inline bool operator==(const Value& a, const Value& b) { return json_values_equal(a, b); }

}  // namespace quillet::json
