// JSON text as the bridge reads request lines and every reader reads documents: the
// value-tree parser and the token reader must agree on what is JSON and on what it
// says (numbers kept as text or not), and a written value must read back as itself.

#include <cmath>

#include "fuzz/fuzz_target.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace {

// Equal, but that a number the converting parse has as infinite (RapidJSON lets a
// few past the range of doubles through) may be kept as its text.
bool same_but_infinite(const quillet::json::Value& converted, const quillet::json::Value& kept) {
  using quillet::json::Kind;
  if (converted.kind() == Kind::F64 && std::isinf(converted.as_f64())) return kept.is_string();
  if (converted.kind() != kept.kind()) return false;
  if (converted.is_array()) {
    const auto& a = converted.as_array();
    const auto& b = kept.as_array();
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_but_infinite(a[i], b[i])) return false;
    return true;
  }
  if (converted.is_object()) {
    const auto& a = converted.as_object();
    const auto& b = kept.as_object();
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i->first != j->first || !same_but_infinite(i->second, j->second)) return false;
    return true;
  }
  return converted == kept;
}

}  // namespace

QUILLET_FUZZ_TARGET(json_value) {
  using namespace quillet;
  auto tree = json::parse_json_value(bytes);
  auto streamed = json::from_text<json::Value>(bytes);
  if (tree.ok() != streamed.ok()) test::fuzz_invariant_failed("parser and token reader disagree on acceptance");
  // Keeping numbers as their text changes nothing of what is JSON or of what is
  // wrong, but that a number past the range of doubles, never converted, is fine.
  auto numbers_as_text = json::parse_json_value(bytes, {.numbers_as_text = true});
  const bool out_of_range = !tree && tree.error().starts_with("number out of range");
  if (!out_of_range && (tree.ok() != numbers_as_text.ok() || (!tree && tree.error() != numbers_as_text.error())))
    test::fuzz_invariant_failed("numbers read as text change what is JSON");
  // Keeping only those past the range as text accepts what keeping all does, and
  // reads what is in range as converting does.
  auto kept_past_range = json::parse_json_value(bytes, {.out_of_range_as_text = true});
  if (kept_past_range.ok() != numbers_as_text.ok() ||
      (!kept_past_range && kept_past_range.error() != numbers_as_text.error()))
    test::fuzz_invariant_failed("numbers past the range read as text change what is JSON");
  if (tree && !same_but_infinite(*tree, *kept_past_range))
    test::fuzz_invariant_failed("numbers in range read differently beside those kept as text");
  if (!tree) return;
  const std::string compact = json::write_compact(*tree);
  if (compact != json::write_compact(*streamed)) test::fuzz_invariant_failed("parser and token reader read differently");
  auto again = json::parse_json_value(compact);
  if (!again || json::write_compact(*again) != compact) test::fuzz_invariant_failed("written JSON does not read back");
  (void)json::write_pretty(*tree);
}
