/*
 * Checks how declared records, enums, numbers and containers are read from JSON and written back.
 * Text reaches a record by two routes: from_text reads it directly, while from_value reads a tree
 * that parse_json_value built first. The helpers at the top run one or both routes and return the
 * error text, or `<ok>`, so that tests can compare whole messages. Only the direct route adds a
 * line and column, and the two also differ on duplicate keys, overlong arrays and badly shaped
 * enums. The sample types come from sample_records.h, and their field options decide the results
 * expected here.
 */
#include "lib/json/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sample_records.h"

namespace quillet::json_samples {
namespace {

using json::from_text;
using json::from_value;
using json::parse_json_value;
using json::to_json;
using json::to_json_pretty;
using json::Value;

// Reads `text` in the object form (parsed first) and returns the error.
template <class T>
std::string value_error(std::string_view text) {
  // Text that does not parse at all gets a prefix of its own, so a typo in a test input cannot
  // pass for an error of the record reader.
  auto v = parse_json_value(text);
  if (!v.ok()) return "unparsable test input: " + v.error();
  auto r = from_value<T>(*v);
  return r.ok() ? "<ok>" : r.error();
}

// No tree is built here, so syntax errors and record errors come out of the same pass, and the
// first one met is returned with its position.
template <class T>
std::string text_error(std::string_view text) {
  auto r = from_text<T>(text);
  return r.ok() ? "<ok>" : r.error();
}

// Returns the result itself, for tests that go on to look at the record.
template <class T>
auto value_read(std::string_view text) {
  auto v = parse_json_value(text);
  // This check does not stop the test, so the return below must not dereference a failed parse; it
  // reads a default Value instead.
  EXPECT_TRUE(v.ok()) << text;
  return from_value<T>(v.ok() ? *v : Value());
}

// A message expected from both forms: bare from a value tree, with position
// from text.
struct BothForms {
  const char* text;
  std::string message;
  std::string position;  // " at line L column C" of the text form
};

// The text form must give the bare message with the position appended and nothing else, so
// `message` never holds a position itself.
template <class T>
void expect_both(const BothForms& c) {
  EXPECT_EQ(value_error<T>(c.text), c.message) << c.text;
  EXPECT_EQ(text_error<T>(c.text), c.message + c.position) << c.text;
}

TEST(JsonRecord, ReadsBothFormsOfARecord) {
  // The three inputs are the declared order, the array form, and an object out of order whose
  // unknown member holds nested containers that must be skipped whole.
  for (const char* text : {R"({"auto":true,"value":"v"})", R"([true,"v"])",
                           R"({"value":"v","unknown":{"a":[1,{"b":[]}]},"auto":true})"}) {
    auto a = value_read<FieldSlot>(text);
    auto b = from_text<FieldSlot>(text);
    ASSERT_TRUE(a.ok()) << text << ": " << a.error();
    ASSERT_TRUE(b.ok()) << text << ": " << b.error();
    EXPECT_TRUE(a->auto_ && b->auto_);
    EXPECT_EQ(a->value, "v");
    EXPECT_EQ(b->value, "v");
  }
}

TEST(JsonRecord, FieldPresenceMessages) {
  // The column depends on the kind of error. A missing field is noticed at the closing brace, so
  // `{"value":"v"}` gives 13, its full length. A wrong scalar is reported at its last character:
  // `null` fills columns 9 to 12, giving 12. A wrong array or object is reported one column before
  // its bracket: the `[` stands at 22, giving 21.
  BothForms cases[] = {
      {"{}", "missing field `auto`", " at line 1 column 2"},
      {R"({"value":"v"})", "missing field `auto`", " at line 1 column 13"},
      {R"({"Auto":true,"value":"v"})", "missing field `auto`", " at line 1 column 25"},
      {R"({"auto":null,"value":"v"})", "invalid type: null, expected a boolean", " at line 1 column 12"},
      {R"({"auto":"yes"})", "invalid type: string \"yes\", expected a boolean", " at line 1 column 13"},
      {R"({"auto":true,"value":[1]})", "invalid type: sequence, expected a string", " at line 1 column 21"},
      {R"({"auto":true,"value":{}})", "invalid type: map, expected a string", " at line 1 column 21"},
      {"{\n  \"auto\": true,\n  \"value\": null\n}", "invalid type: null, expected a string",
       " at line 3 column 15"},
      {R"("x")", "invalid type: string \"x\", expected struct FieldSlot", " at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct FieldSlot", " at line 1 column 1"},
  };
  for (const auto& c : cases) expect_both<FieldSlot>(c);

  // The first field in declaration order that is missing is named.
  expect_both<Trailing>({R"({"b":"x"})", "missing field `a`", " at line 1 column 9"});
  // The fields c and d are missing too, but they have defaults, so b is the one named. The null
  // for e is accepted because e is optional.
  expect_both<Trailing>({R"({"a":"x","e":null})", "missing field `b`", " at line 1 column 18"});
}

TEST(JsonRecord, EmptyObjectGivesNonesAndDefaults) {
  // Only the two optionals are given, both as null; everything else must come from the member
  // initializers in the struct, such as `enabled = true`.
  auto m = from_text<Mixed>(R"({"slot":null,"limit":null})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_FALSE(m->note);
  EXPECT_FALSE(m->slot);
  EXPECT_TRUE(m->enabled);
  EXPECT_EQ(m->mode, BatchTextMode::keep);
  // Preferences sets its default option on the whole record rather than on each field, so even an
  // empty object is complete.
  auto p = value_read<Preferences>("{}");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->theme, "dark");
  EXPECT_EQ(p->zoom, 100u);
  // A defaulted field refuses null instead of taking its default.
  expect_both<Mixed>({R"({"slot":null,"limit":null,"enabled":null})",
                      "invalid type: null, expected a boolean", " at line 1 column 40"});
  // Missing optionals without a default are none in the object form.
  auto t = from_text<Trailing>(R"({"a":"x","b":"y"})");
  // Here e is absent and becomes none, while c and d keep their initializers, true and 7.
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_FALSE(t->e);
  EXPECT_TRUE(t->c);
  EXPECT_EQ(t->d, 7);
}

TEST(JsonRecord, DuplicateFieldsInText) {
  // The column is the one just before the colon. Here the second key fills columns 11 to 14,
  // giving 14; in the next case a space after the key moves it from 15 to 16.
  EXPECT_EQ(text_error<StopList>(R"({"id":"a","id":"b","name":"n","words":[]})"),
            "duplicate field `id` at line 1 column 14");
  EXPECT_EQ(text_error<StopList>(R"({"id":"a", "id" : "b"})"),
            "duplicate field `id` at line 1 column 16");
  // Parsed into a value tree first, the last value wins.
  auto s = value_read<StopList>(R"({"id":"a","id":"b","name":"n","words":[]})");
  // Building the tree has already merged the two members, so from_value has no duplicate left to
  // report.
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->id, "b");
  // Unknown keys may repeat.
  EXPECT_EQ(text_error<FieldSlot>(R"({"x":1,"x":2,"auto":false,"value":""})"), "<ok>");
}

TEST(JsonRecord, ArrayForm) {
  // A short array is reported at its closing bracket, with the number of elements found: `[true]`
  // has one element and ends at column 6.
  BothForms cases[] = {
      {"[true]", "invalid length 1, expected struct FieldSlot with 2 elements", " at line 1 column 6"},
      {"[]", "invalid length 0, expected struct FieldSlot with 2 elements", " at line 1 column 2"},
      {R"(["a","b"])", "invalid length 2, expected struct StopList with 3 elements", " at line 1 column 9"},
      {R"([true,1])", "invalid type: integer `1`, expected a string", " at line 1 column 7"},
  };
  expect_both<FieldSlot>(cases[0]);
  expect_both<FieldSlot>(cases[1]);
  expect_both<StopList>(cases[2]);
  expect_both<FieldSlot>(cases[3]);
  // A record with a single field must say `1 element`, not `1 elements`.
  expect_both<RuleSettings>({"[]", "invalid length 0, expected struct RuleSettings with 1 element",
                             " at line 1 column 2"});

  // Too long: the value tree names the length, the text the extra element.
  EXPECT_EQ(value_error<FieldSlot>(R"([true,"a","b"])"),
            "invalid length 3, expected fewer elements in array");
  // The count covers the whole array, 4 for a record of three fields, and not just the surplus.
  EXPECT_EQ(value_error<StopList>(R"(["a","b",["x"],1])"),
            "invalid length 4, expected fewer elements in array");
  // The text reader knows the record is full after two elements. Whatever follows other than `]`
  // is an error at its first character: `"b"` starts at column 11. A comma directly before the
  // bracket gets its own message, placed at the bracket.
  EXPECT_EQ(text_error<FieldSlot>(R"([true,"a","b"])"), "trailing characters at line 1 column 11");
  EXPECT_EQ(text_error<FieldSlot>(R"([true,"a", ])"), "trailing comma at line 1 column 12");
  EXPECT_EQ(text_error<FieldSlot>(R"([true,"a" 5])"), "trailing characters at line 1 column 11");
  auto ok = from_text<StopList>(R"(["a","b",["x"]])");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->words, std::vector<std::string>{"x"});

  // Fields 2 and 3 have defaults, field 4 has none: short arrays name field 4.
  for (const char* text : {R"(["a","b"])", R"(["a","b",false])", R"(["a","b",false,1])"}) {
    expect_both<Trailing>({text, "invalid length 4, expected struct Trailing with 5 elements",
                           " at line 1 column " + std::to_string(std::string_view(text).size())});
  }
  // The last field is optional but has no default, so the array form needs an explicit null for
  // it, although the object form lets it be absent.
  auto full = from_text<Trailing>(R"(["a","b",false,1,null])");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_FALSE(full->c);
  EXPECT_EQ(full->d, 1);

  // A run of trailing defaults (an optional one included) may be left out.
  auto r = value_read<RunOptions>(R"(["x"])");
  // One element is enough because both fields after `id` have defaults; `dry` keeps its
  // initializer, true.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->dry);
  EXPECT_FALSE(r->label);
  // With defaults for the whole record, the run of trailing defaults starts at the first field, so
  // an empty array is valid.
  auto p = from_text<Preferences>("[]");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->theme, "dark");
}

TEST(JsonRecord, StrictRecords) {
  // The list of known names changes wording with its size: one name stands alone, three follow
  // `one of`, and an empty record says there are no fields. The column is again the one before the
  // colon, so the space after `"zz"` makes it 12.
  expect_both<StrictId>({R"({"id":"a","x":1})", "unknown field `x`, expected `id`", " at line 1 column 13"});
  expect_both<StrictTriple>(
      {R"({"a":1,"zz" :2})", "unknown field `zz`, expected one of `a`, `b`, `c`", " at line 1 column 12"});
  expect_both<NoFields>({R"({"x":1})", "unknown field `x`, there are no fields", " at line 1 column 4"});
  // A record without fields still has both forms, and each must be empty.
  EXPECT_EQ(text_error<NoFields>("{}"), "<ok>");
  EXPECT_EQ(text_error<NoFields>("[]"), "<ok>");
}

// Keys are compared a word or two at a time: every byte of a key of any length
// counts, in the declared order and out of it.
TEST(JsonRecord, KeysMatchOnEveryByte) {
  // The lengths 1, 3, 4, 7, 8, 16 and 17 lie on and around 4, 8 and 16 bytes, and each key but the
  // first is a prefix of the next, so comparing too few bytes would confuse neighbours. The order
  // must match the declaration of KeyLengths, because the text is compared with the written record
  // below.
  const std::vector<std::string> keys = {"k", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghijklmnop",
                                         "abcdefghijklmnopq"};
  // Gives each key its position, counted from 1, as its value, so a value shows which key it was
  // read with: `{"k":1,"abc":2,...}`.
  auto object = [&](const std::vector<std::string>& ks) {
    std::string text = "{";
    for (size_t i = 0; i < ks.size(); ++i) text += (i ? ",\"" : "\"") + ks[i] + "\":" + std::to_string(i + 1);
    return text + "}";
  };
  auto in_order = from_text<KeyLengths>(object(keys));
  ASSERT_TRUE(in_order.ok()) << in_order.error();
  EXPECT_EQ(to_json(*in_order), object(keys));
  // Reversed, the longest key comes first and gets 1, while `k` comes last and gets 7.
  std::vector<std::string> reversed(keys.rbegin(), keys.rend());
  auto backwards = from_text<KeyLengths>(object(reversed));
  ASSERT_TRUE(backwards.ok()) << backwards.error();
  EXPECT_EQ(backwards->k1, 7);
  EXPECT_EQ(backwards->k17, 1);

  const std::string expected =
      ", expected one of `k`, `abc`, `abcd`, `abcdefg`, `abcdefgh`, `abcdefghijklmnop`, `abcdefghijklmnopq`";
  for (size_t i = 0; i < keys.size(); ++i) {
    // Changes the first, middle and last byte in turn; for the one-byte key all three are byte 0.
    for (size_t at : {size_t{0}, keys[i].size() / 2, keys[i].size() - 1}) {
      std::vector<std::string> near = keys;
      // The replacement must differ from the old byte, or the key would still match. No declared
      // key contains an x, so the changed key cannot equal another one either.
      near[i][at] = near[i][at] == 'x' ? 'y' : 'x';
      const std::string text = object(near);
      // find counts from 0 and gives the opening quote; adding the key length and 2 gives the
      // closing quote counted from 1. For `{"x":1` that is 1 + 1 + 2 = 4. The quotes in the search
      // keep `abc` from matching inside `abcd`.
      const size_t column = text.find("\"" + near[i] + "\"") + near[i].size() + 2;
      EXPECT_EQ(text_error<KeyLengths>(text),
                "unknown field `" + near[i] + "`" + expected + " at line 1 column " + std::to_string(column))
          << text;
    }
    std::vector<std::string> twice = keys;
    // The copy goes right after the original, where the reader would next expect the following
    // declared key.
    twice.insert(twice.begin() + static_cast<std::ptrdiff_t>(i) + 1, keys[i]);
    const std::string text = object(twice);
    // The inner search finds the first copy, and the outer one starts a character later to reach
    // the second, which is where the error belongs.
    const size_t column = text.find("\"" + keys[i] + "\"", text.find("\"" + keys[i] + "\"") + 1) +
                          keys[i].size() + 2;
    EXPECT_EQ(text_error<KeyLengths>(text),
              "duplicate field `" + keys[i] + "` at line 1 column " + std::to_string(column))
        << text;
  }
}

TEST(JsonRecord, SkippedValuesMustBeWellFormedAndCountTowardNesting) {
  // The value of an unknown key is dropped, but its syntax is still checked: the `}` at column 33
  // stands where an array element must follow the comma.
  EXPECT_EQ(text_error<FieldSlot>(R"({"auto":true,"value":"v","x":[1,}})"),
            "expected value at line 1 column 33");
  // The record's own object counts as one level, so 126 arrays make 127 levels and pass. One more
  // makes 128 and fails at the last opening bracket: the first is at column 30, so the 127th is at
  // 30 + 126 = 156.
  std::string deep = R"({"auto":true,"value":"v","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(text_error<FieldSlot>(deep), "<ok>");
  std::string too_deep = R"({"auto":true,"value":"v","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(text_error<FieldSlot>(too_deep), "recursion limit exceeded at line 1 column 156");
}

TEST(JsonRecord, Enums) {
  using json::from_value;
  // A variant may be a bare string or an object with that one key and a null value; spaces inside
  // the object do not matter.
  for (const char* text : {R"("keep")", R"({"keep":null})", R"({ "keep" : null })"}) {
    auto a = value_read<BatchTextMode>(text);
    auto b = from_text<BatchTextMode>(text);
    ASSERT_TRUE(a.ok()) << text << ": " << a.error();
    ASSERT_TRUE(b.ok()) << text << ": " << b.error();
    EXPECT_EQ(*a, BatchTextMode::keep);
    EXPECT_EQ(*b, BatchTextMode::keep);
  }
  EXPECT_EQ(*from_text<BatchTextMode>(R"("findReplace")"), BatchTextMode::findReplace);

  const std::string all = "one of `keep`, `replace`, `append`, `prepend`, `findReplace`";
  // Names are case-sensitive. The error sits on the closing quote of the name, whether it is a
  // string or a key.
  expect_both<BatchTextMode>({R"("Keep")", "unknown variant `Keep`, expected " + all, " at line 1 column 6"});
  expect_both<BatchTextMode>({R"({"Keep":null})", "unknown variant `Keep`, expected " + all, " at line 1 column 7"});
  expect_both<BatchTextMode>({R"({"keep":1})", "invalid type: integer `1`, expected unit", " at line 1 column 9"});
  expect_both<CleanupAction>({R"("archive")",
                              "unknown variant `archive`, expected one of `keep`, `backup`, `delete`",
                              " at line 1 column 9"});
  // The JSON name and the enumerator differ here: `delete` is a C++ keyword, so the enumerator is
  // `remove`. Messages and output use the JSON name.
  EXPECT_EQ(*from_text<CleanupAction>(R"("delete")"), CleanupAction::remove);
  // Two variants are joined by `or`, without the `one of` used for longer lists.
  EXPECT_EQ(value_error<Pair>(R"("up")"), "unknown variant `up`, expected `left` or `right`");

  // The value tree and the text describe the other shapes differently.
  EXPECT_EQ(value_error<BatchTextMode>("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<BatchTextMode>(R"({"keep":null,"append":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<BatchTextMode>("5"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(value_error<BatchTextMode>("[]"), "invalid type: sequence, expected string or map");
  EXPECT_EQ(text_error<BatchTextMode>("{}"), "expected value at line 1 column 2");
  EXPECT_EQ(text_error<BatchTextMode>(R"({"keep":null,"append":null})"), "expected value at line 1 column 12");
  EXPECT_EQ(text_error<BatchTextMode>("5"), "expected value at line 1 column 1");
  EXPECT_EQ(text_error<BatchTextMode>(" [1]"), "expected value at line 1 column 2");

  // As a field, and written as its name.
  auto m = from_text<Mixed>(R"({"mode":"append","slot":null,"limit":null})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->mode, BatchTextMode::append);
  EXPECT_EQ(to_json(BatchTextMode::findReplace), R"("findReplace")");
  EXPECT_EQ(to_json(CleanupAction::remove), R"("delete")");
}

TEST(JsonRecord, IntegerWidthsAndFloats) {
  struct Case {
    std::string message;
    std::string value;
    std::string text;
  };
  // Takes the two readers as arguments so that each case names its type once. The inputs are
  // single tokens on one line, so the error column equals the length of the text: 3 for `300`.
  auto check = [](const Case& c, auto read_value, auto read_text) {
    EXPECT_EQ(read_value(c.text), c.message) << c.text;
    EXPECT_EQ(read_text(c.text), c.message + " at line 1 column " + std::to_string(c.text.size()))
        << c.text;
  };
  // A whole number outside the range is an invalid value; a number of the wrong kind, even `2.0`,
  // is an invalid type.
  check({"invalid value: integer `300`, expected u8", "", "300"},
        value_error<uint8_t>, text_error<uint8_t>);
  check({"invalid type: floating point `2.0`, expected i64", "", "2.0"},
        value_error<int64_t>, text_error<int64_t>);
  check({"invalid value: integer `-1`, expected u64", "", "-1"},
        value_error<uint64_t>, text_error<uint64_t>);
  check({"invalid type: floating point `1.5`, expected u64", "", "1.5"},
        value_error<uint64_t>, text_error<uint64_t>);
  check({"invalid type: floating point `1.0`, expected u32", "", "1.0"},
        value_error<uint32_t>, text_error<uint32_t>);
  check({"invalid value: integer `-129`, expected i8", "", "-129"},
        value_error<int8_t>, text_error<int8_t>);
  check({"invalid value: integer `128`, expected i8", "", "128"},
        value_error<int8_t>, text_error<int8_t>);
  check({"invalid value: integer `2147483648`, expected i32", "", "2147483648"},
        value_error<int32_t>, text_error<int32_t>);
  check({"invalid value: integer `65536`, expected u16", "", "65536"},
        value_error<uint16_t>, text_error<uint16_t>);
  check({"invalid value: integer `-1`, expected usize", "", "-1"},
        value_error<json::Usize>, text_error<json::Usize>);
  // One above the largest 64-bit unsigned integer no longer fits an integer, so it is read as
  // floating point and the message shows the rounded double.
  check({"invalid type: floating point `18446744073709552000.0`, expected u64", "", "18446744073709551616"},
        value_error<uint64_t>, text_error<uint64_t>);
  // Integers have no negative zero, so `-0` is kept as a floating point number and refused for an
  // integer type.
  check({"invalid type: floating point `-0.0`, expected i32", "", "-0"},
        value_error<int32_t>, text_error<int32_t>);
  check({"invalid type: string \"5\", expected i32", "", "\"5\""},
        value_error<int32_t>, text_error<int32_t>);
  check({"invalid type: boolean `true`, expected f64", "", "true"},
        value_error<double>, text_error<double>);

  // The exact limits of a type are still accepted.
  EXPECT_EQ(*from_text<int8_t>("-128"), -128);
  EXPECT_EQ(*from_text<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*from_text<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*from_text<json::Usize>("7"), 7u);
  // The reverse of the rule above: an integer literal is fine where a floating point number is
  // wanted.
  EXPECT_EQ(*from_text<double>("5"), 5.0);
  EXPECT_EQ(*from_text<double>("-5"), -5.0);
  EXPECT_EQ(*from_text<float>("0.1"), 0.1f);
  EXPECT_EQ(value_error<json::Usize>("1.5"), "invalid type: floating point `1.5`, expected usize");

  // Usize as a record field and inside an optional.
  EXPECT_EQ(text_error<Mixed>(R"({"total":-2,"slot":null,"limit":null})"),
            "invalid value: integer `-2`, expected usize at line 1 column 11");
  EXPECT_EQ(text_error<Mixed>(R"({"slot":null,"limit":1.0})"),
            "invalid type: floating point `1.0`, expected usize at line 1 column 24");
}

TEST(JsonRecord, ContainersAndRawValues) {
  // Covers nested records, containers and a raw value in one read. The two elements of `lists` use
  // the array form and the object form side by side.
  auto m = from_text<Mixed>(
      R"({"slot":{"auto":true,"value":"s"},"limit":9,"ports":[80,443],)"
      R"("weights":{"x":1,"y":2,"x":-3},"raw":{"b":[1,{"c":null}],"a":1.5},)"
      R"("lists":[["i","n",["w"]],{"id":"j","name":"m","words":[]}],"file":"/tmp/é x"})");
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_TRUE(m->slot);
  EXPECT_EQ(m->slot->value, "s");
  EXPECT_EQ(m->limit, 9u);
  EXPECT_EQ(m->ports, (std::vector<uint16_t>{80, 443}));
  ASSERT_EQ(m->weights.size(), 2u);
  // A repeated map key keeps its first place but takes the last value: x stays ahead of y and ends
  // as -3, so the map has two entries, not three.
  EXPECT_EQ(m->weights.entry(0).first, "x");
  EXPECT_EQ(m->weights.entry(0).second, -3);
  EXPECT_EQ(m->weights.entry(1).second, 2);
  // The raw value keeps its members in input order, b before a.
  EXPECT_EQ(json::write_compact(m->raw), R"({"b":[1,{"c":null}],"a":1.5})");
  ASSERT_EQ(m->lists.size(), 2u);
  EXPECT_EQ(m->lists[0].words, std::vector<std::string>{"w"});
  EXPECT_EQ(m->lists[1].id, "j");
  EXPECT_EQ(m->file, std::filesystem::path("/tmp/é x"));

  // Element errors carry the element's own position.
  EXPECT_EQ(text_error<std::vector<StopList>>(R"([{"id":"a","name":"b"}])"),
            "missing field `words` at line 1 column 22");
  EXPECT_EQ(text_error<std::vector<uint8_t>>("[1,\n 2, 256]"),
            "invalid value: integer `256`, expected u8 at line 2 column 7");
  EXPECT_EQ(value_error<std::vector<uint8_t>>("{}"), "invalid type: map, expected a sequence");
  // The position before an opening bracket is column 0 when the bracket is the first character.
  EXPECT_EQ(text_error<json::OrderedMap<bool>>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(text_error<std::filesystem::path>("1"), "invalid type: integer `1`, expected path string at line 1 column 1");
  EXPECT_EQ(value_error<std::optional<std::string>>("1"), "invalid type: integer `1`, expected a string");
  // The dereference gives the optional inside the successful result, so this checks for none, not
  // for a failed read.
  EXPECT_FALSE(*from_text<std::optional<std::string>>("null"));
  EXPECT_EQ(*from_text<std::vector<bool>>("[true,false]"), (std::vector<bool>{true, false}));
  auto sorted = from_text<std::map<std::string, int>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(sorted->at("b"), 3);
  EXPECT_EQ(sorted->size(), 2u);
}

TEST(JsonRecord, InlineRecords) {
  // The members of the inline record stand beside those of the outer one, in whatever order.
  // Writing puts them where the inline record is declared, after `id`, and drops the unknown
  // `other`.
  auto w = value_read<WithCommon>(R"({"flag":true,"name":"n","id":"a","size":3,"other":1})");
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->common.name, "n");
  EXPECT_EQ(w->common.size, 3u);
  EXPECT_TRUE(w->flag);
  EXPECT_EQ(to_json(*w), R"({"id":"a","name":"n","size":3,"flag":true})");

  expect_both<WithCommon>({R"({"id":"a"})", "missing field `name`", " at line 1 column 10"});
  // Errors inside an inline record come out once the object is read.
  expect_both<WithCommon>({R"({"id":"a","name":5})", "invalid type: integer `5`, expected a string",
                           " at line 1 column 19"});
  // The duplicate is found only at the closing brace, column 32, not at the second key, which ends
  // at column 27.
  EXPECT_EQ(text_error<WithCommon>(R"({"id":"a","name":"n","name":"m"})"),
            "duplicate field `name` at line 1 column 32");
  // A record with an inline part has no array form, so an array is refused outright as a wrong
  // type.
  expect_both<WithCommon>({R"(["a","n"])", "invalid type: sequence, expected struct WithCommon",
                           " at line 1 column 0"});
}

TEST(JsonRecord, Writing) {
  FieldSlot slot{true, "a\"b\n\tc é"};
  // Quotes and control characters are escaped, but é is written as it is. In the raw string, `\n`
  // is a backslash and an n.
  EXPECT_EQ(to_json(slot), R"({"auto":true,"value":"a\"b\n\tc é"})");

  Mixed m;
  // JSON cannot express NaN, so it is written as null.
  m.ratio = std::nan("");
  // The float is written with the digits a float needs, 0.1, not with the longer expansion it has
  // as a double.
  m.scale = 0.1f;
  m.small = -3;
  m.total = 12;
  m.raw = Value(json::Array{Value(1), Value("x")});
  // Inserted as z, then a, to show that the map is written in insertion order and not sorted.
  m.weights.insert("z", 1);
  m.weights.insert("a", -1);
  m.mode = BatchTextMode::prepend;
  m.lists.push_back({"i", "n", {"w1", "w2"}});
  EXPECT_EQ(to_json(m),
            R"({"note":null,"enabled":true,"total":12,"small":-3,"big":0,"ratio":null,)"
            R"("scale":0.1,"file":"","ports":[],"weights":{"z":1,"a":-1},"raw":[1,"x"],)"
            R"("mode":"prepend","slot":null,"lists":[{"id":"i","name":"n","words":["w1","w2"]}],)"
            R"("limit":null})");
  m.hidden = "h";
  // A whole double keeps its `.0`, so it is still a floating point number to whoever reads it.
  m.ratio = 1.0;
  EXPECT_NE(to_json(m).find(R"("note":null,"hidden":"h",)"), std::string::npos);
  EXPECT_NE(to_json(m).find(R"("ratio":1.0,)"), std::string::npos);

  StopList s{"i", "n", {}};
  // Pretty output keeps an empty array on one line.
  EXPECT_EQ(to_json_pretty(s), "{\n  \"id\": \"i\",\n  \"name\": \"n\",\n  \"words\": []\n}");
  std::vector<FieldSlot> slots{{true, "x"}};
  EXPECT_EQ(to_json_pretty(slots), "[\n  {\n    \"auto\": true,\n    \"value\": \"x\"\n  }\n]");

  // What is written reads back to the same record.
  auto back = from_text<Mixed>(to_json(m));
  ASSERT_TRUE(back.ok()) << back.error();
  // Mixed has no equality operator, so records are compared through their written text.
  EXPECT_EQ(to_json(*back), to_json(m));
}

TEST(JsonRecord, MembersOmittedWhenEmpty) {
  // A number is never empty; the inner record is when it would write no member.
  EXPECT_EQ(to_json(Sparse{}), R"({"always":0})");
  EXPECT_EQ(to_json_pretty(Sparse{}), "{\n  \"always\": 0\n}");
  EXPECT_EQ(json::to_value(Sparse{}), *parse_json_value(R"({"always":0})"));
  // Each member here is close to empty but still counts as holding something: a list with one
  // empty string, a map entry whose value is null, a raw false, an optional that contains 0.
  const char* full = R"({"text":"t","flag":true,"list":[""],"map":{"k":null},"raw":false,"count":0,)"
                     R"("inner":{"tags":[""]},"always":0})";
  EXPECT_EQ(to_json(*from_text<Sparse>(full)), full);
  // A raw null counts as empty and disappears, while the inner record stays because its `size` has
  // a value.
  EXPECT_EQ(to_json(*from_text<Sparse>(R"({"raw":null,"inner":{"size":1}})")), R"({"inner":{"size":1},"always":0})");
}

TEST(JsonRecord, PathsThatAreNotUtf8FailToWrite) {
  Mixed m;
  // The byte 0xFF occurs nowhere in valid UTF-8.
  m.file = std::filesystem::path("/tmp/bad\xff name");
  auto checked = json::try_to_json(m);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "path contains invalid UTF-8 characters");
  // All the try_ forms report the failure, the value tree included.
  EXPECT_FALSE(json::try_to_json_pretty(m).ok());
  EXPECT_FALSE(json::try_to_value(m).ok());
  // The unchecked form stays well-formed, with the bad byte replaced.
  auto lossy = parse_json_value(to_json(m));
  ASSERT_TRUE(lossy.ok());
  EXPECT_EQ(lossy->find("file")->as_string(), "/tmp/bad\xEF\xBF\xBD name");
  m.file = "/tmp/ok";
  EXPECT_TRUE(json::try_to_json(m).ok());
}

TEST(JsonRecord, ValueTreesRoundTrip) {
  Mixed m;
  m.note = "n";
  m.ratio = 2.5;
  m.ports = {1, 2};
  m.slot = FieldSlot{false, "v"};
  m.limit = 3;
  Value v = json::to_value(m);
  // Writing through a tree and writing directly must give the same bytes, member order included.
  EXPECT_EQ(json::write_compact(v), to_json(m));
  // A member left out when none is absent from the tree, not stored as null.
  EXPECT_EQ(v.find("hidden"), nullptr);
  auto back = from_value<Mixed>(v);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(to_json(*back), to_json(m));
  m.ratio = std::numeric_limits<double>::infinity();
  // Infinity becomes null already in the tree, just as NaN does in text.
  EXPECT_TRUE(json::to_value(m).find("ratio")->is_null());
}

TEST(JsonRecord, NestedReadingAndWritingInProgress) {
  // A document whose envelope is handled by hand around declared records.
  std::string text = R"({"version":2,"items":[{"auto":true,"value":"a"},[false,"b"]]})";
  json::TextReader r(text);
  std::vector<FieldSlot> items;
  uint32_t version = 0;
  ASSERT_TRUE(r.next());
  ASSERT_EQ(r.event(), json::TextReader::Event::StartObject);
  // Each pass expects a key. The read_next calls consume the whole value after it, so the next
  // call to next() lands on another key or on the closing brace.
  while (r.next() && r.event() == json::TextReader::Event::Key) {
    if (r.str() == "version") {
      ASSERT_TRUE(json::read_next(r, version)) << r.error();
    } else {
      ASSERT_TRUE(json::read_next(r, items)) << r.error();
    }
  }
  // The loop also ends when next() fails, so a broken document must be told apart from a finished
  // one here.
  ASSERT_FALSE(r.failed()) << r.error();
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(version, 2u);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].value, "b");

  json::Writer w;
  w.begin_object();
  w.key("id");
  w.uint_value(7);
  w.key("ok");
  // A whole record takes the place of one value after a key; the writer adds the commas.
  json::write(w, items[0]);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"id":7,"ok":{"auto":true,"value":"a"}})");
}

TEST(JsonRecord, FailedReadsLeaveNoRecord) {
  // The first error ends the read; later problems are not looked at.
  EXPECT_EQ(text_error<StopList>(R"({"id":5,"name":6,"words":7})"),
            "invalid type: integer `5`, expected a string at line 1 column 7");
  // A record error before malformed text is the one reported.
  EXPECT_EQ(text_error<StopList>(R"({"id":5,"name":)"), "invalid type: integer `5`, expected a string at line 1 column 7");
  // A complete record is not enough: anything but spaces after it fails the read, here the x at
  // column 34.
  EXPECT_EQ(text_error<StopList>(R"({"id":"a","name":"b","words":[]} x)"), "trailing characters at line 1 column 34");
}

}  // namespace
}  // namespace quillet::json_samples
