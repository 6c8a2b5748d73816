/*
 * Builds a Value tree from the events of a TextReader. The parse_json_value overloads pick a
 * number mode and hand over to parse_document, which pulls the first token, lets read_value
 * descend recursively and then calls finish. A false from a step goes straight up to
 * parse_document, which takes the error text from the reader.
 */
#include "lib/json/parse.h"

#include "lib/json/codec.h"
#include "lib/json/text_reader.h"

namespace quillet::json {

// On success the value's last token is still the current one, so the caller must call next() to
// move on. out is assigned only on success.
bool read_value(TextReader& r, Value& out) {
  using E = TextReader::Event;
  switch (r.event()) {
    case E::Null: out = Value(); return true;
    case E::Bool: out = Value(r.boolean()); return true;
    case E::U64: out = Value(r.u64()); return true;
    case E::I64: out = Value(r.i64()); return true;
    case E::F64: out = Value(r.f64()); return true;
    case E::NumberText:
    case E::String: out = Value(std::string(r.str())); return true;
    case E::StartArray: {
      Array a;
      a.reserve(detail::cautious_reserve<Value>(r.count()));
      for (;;) {
        if (!r.next()) return false;
        if (r.event() == E::EndArray) break;
        a.emplace_back();
        if (!read_value(r, a.back())) return false;
      }
      out = Value(std::move(a));
      return true;
    }
    case E::StartObject: {
      Object o;
      o.reserve(detail::cautious_reserve<std::pair<std::string, Value>>(r.count()));
      for (;;) {
        if (!r.next()) return false;
        if (r.event() == E::EndObject) break;
        // The key needs its own string, because the reader advances through the whole value before
        // the insert.
        std::string key(r.str());
        if (!r.next()) return false;
        Value v;
        if (!read_value(r, v)) return false;
        o.insert(std::move(key), std::move(v));
      }
      out = Value(std::move(o));
      return true;
    }
    default:
      return r.fail_expected_value();
  }
}

namespace {

Result<Value> parse_document(std::string_view text, NumberTokens numbers, bool& ended_early) {
  TextReader r(text, numbers);
  Value v;
  ended_early = false;
  // Short-circuiting stops at the first failing step, so no later step runs on a failed reader.
  if (!r.next() || !read_value(r, v) || !r.finish()) {
    ended_early = r.ended_early();
    return Error{r.take_error()};
  }
  return v;
}

}  // namespace

Result<Value> parse_json_value(std::string_view text, bool& ended_early) {
  return parse_document(text, NumberTokens::Values, ended_early);
}

Result<Value> parse_json_value(std::string_view text) {
  bool ended_early = false;
  return parse_document(text, NumberTokens::Values, ended_early);
}

Result<Value> parse_json_value(std::string_view text, ParseOptions options) {
  bool ended_early = false;
  // numbers_as_text wins when both options are set.
  const NumberTokens numbers = options.numbers_as_text        ? NumberTokens::Text
                               : options.out_of_range_as_text ? NumberTokens::ValuesOrText
                                                              : NumberTokens::Values;
  return parse_document(text, numbers, ended_early);
}

}  // namespace quillet::json
