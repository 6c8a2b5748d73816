#pragma once
// A record owned by another subsystem, held as its JSON tree until that record's
// own type takes its place. Read like any record: an object or an array, anything
// else (null included) refused with "invalid type: ..., expected struct <Name>";
// written back exactly as it stands.
//
//   struct PlanTag { static constexpr std::string_view description = "struct RelocationPlan"; };
//   field<&Self::plan, RawRecord<PlanTag>>("plan")   // member type: json::Value
//
// Include only from .cpp files (it pulls in the codec).

#include <string_view>

#include "lib/json/codec.h"

namespace quillet::models {
template <class Tag>
struct RawRecord {};
}  // namespace quillet::models

namespace quillet::json {

template <class Tag>
struct Codec<models::RawRecord<Tag>> {
  using storage = Value;
  static Status read(const Value& v, Value& out) {
    if (!v.is_object() && !v.is_array()) return detail::type_error(v, Tag::description);
    out = v;
    return {};
  }
  static bool read(TextReader& r, Value& out) {
    if (r.event() != TextReader::Event::StartObject && r.event() != TextReader::Event::StartArray)
      return r.fail_invalid_type(Tag::description);
    return read_value(r, out);
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Status to_value(const Value& v, Value& out) {
    out = v;
    return {};
  }
};

}  // namespace quillet::json
