// JSON text as the bridge reads request lines and every reader reads documents: the
// value-tree parser and the token reader must agree on what is JSON and on what it
// says (numbers kept as text or not), and a written value must read back as itself.

#include "fuzz/fuzz_target.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"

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
  if (!tree) return;
  const std::string compact = json::write_compact(*tree);
  if (compact != json::write_compact(*streamed)) test::fuzz_invariant_failed("parser and token reader read differently");
  auto again = json::parse_json_value(compact);
  if (!again || json::write_compact(*again) != compact) test::fuzz_invariant_failed("written JSON does not read back");
  (void)json::write_pretty(*tree);
}
