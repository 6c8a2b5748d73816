/*
 * Checks the JSON value tree itself: which kind a constructor picks, how an object orders,
 * replaces, finds and erases its members, and when two values are equal. Values are built in C++
 * or read from text through `parsed`, so some of these tests lean on the parser too. The kind
 * chosen at construction carries into equality, where an integer and a float of the same size
 * differ.
 */
#include "lib/json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/json/parse.h"

namespace quillet::json {
namespace {

Value parsed(std::string_view text) {
  // EXPECT is used because ASSERT needs a function returning void. After a failed parse the caller
  // goes on with a default Value.
  auto r = parse_json_value(text);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : Value();
}

TEST(JsonValue, IntegerConstructorsKeepNegativesSignedOnly) {
  // The kind follows the sign of the number, not the C++ type: 5 is a signed int and still becomes
  // U64.
  EXPECT_EQ(Value(5).kind(), Kind::U64);
  EXPECT_EQ(Value(-5).kind(), Kind::I64);
  EXPECT_EQ(Value(int8_t{-1}).as_i64(), -1);
  EXPECT_EQ(Value(uint16_t{7}).as_u64(), 7u);
  EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).as_u64(),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Value(std::numeric_limits<int64_t>::min()).as_i64(),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Value(true).kind(), Kind::Bool);
  EXPECT_EQ(Value(1.0).kind(), Kind::F64);
  // C++ prefers the built-in conversion from pointer to bool over one to a class type, so a
  // literal could end up as Bool without a constructor that takes it.
  EXPECT_EQ(Value("x").kind(), Kind::String);
  EXPECT_EQ(Value(std::string_view("x")).as_string(), "x");
  EXPECT_TRUE(Value(nullptr).is_null());
}

TEST(JsonValue, ObjectKeepsFirstPositionAndLastValue) {
  Object o;
  o.insert("b", 1);
  o.insert("a", 2);
  // The repeated key overwrites slot 0 instead of adding a third entry, leaving b=3, a=2.
  o.insert("b", 3);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.entry(0).first, "b");
  EXPECT_EQ(o.entry(0).second.as_u64(), 3u);
  EXPECT_EQ(o.entry(1).first, "a");
  o["c"] = "x";
  EXPECT_EQ(o.entry(2).first, "c");
  // Erasing closes the gap: "a" moves from slot 1 to 0 and "c" from 2 to 1, and "c" must still be
  // found there.
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_EQ(o.entry(0).first, "a");
  EXPECT_EQ(o.find("c")->as_string(), "x");
  EXPECT_EQ(o.find("b"), nullptr);

  // The same rule for a document with a repeated key.
  Value v = parsed(R"({"id":"a","x":1,"id":"b"})");
  EXPECT_EQ(v.as_object().entry(0).first, "id");
  EXPECT_EQ(v.find("id")->as_string(), "b");
  EXPECT_EQ(v.as_object().size(), 2u);
}

TEST(JsonValue, LargeObjectsLookUpThroughTheIndexAcrossCopiesAndErasure) {
  Object o;
  for (int i = 0; i < 500; ++i) o.insert("k" + std::to_string(i), i);
  o.insert("k7", "seven");  // replace while indexed
  Object copy = o;
  // Every entry after "k3" moves down one place, so "k4" sits in slot 3 and lookups by key must
  // follow. The original must keep its own "k3".
  EXPECT_TRUE(copy.erase("k3"));
  for (int i = 0; i < 500; ++i) {
    std::string k = "k" + std::to_string(i);
    ASSERT_NE(o.find(k), nullptr) << k;
    if (i == 3)
      EXPECT_EQ(copy.find(k), nullptr);
    else
      ASSERT_NE(copy.find(k), nullptr) << k;
  }
  EXPECT_EQ(o.find("k7")->as_string(), "seven");
  EXPECT_EQ(copy.find("k499")->as_u64(), 499u);
  EXPECT_EQ(copy.entry(3).first, "k4");
  EXPECT_EQ(o.find("missing"), nullptr);
}

TEST(JsonValue, FindOnlyOnObjects) {
  Value v = parsed(R"({"a":{"b":null}})");
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_TRUE(v.find("a")->find("b")->is_null());
  EXPECT_EQ(v.find("z"), nullptr);
  EXPECT_EQ(Value(1).find("a"), nullptr);
  EXPECT_EQ(Value(Array{}).find("a"), nullptr);
}

TEST(JsonValue, Equality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"[1,2]", "[2,1]", false},
      {"1", "1.0", false},
      {"-1", "-1.0", false},
      {"1.0", "1.0", true},
      {"0.0", "-0.0", true},
      {"null", "null", true},
      {"null", "false", false},
      {R"("a")", R"("a")", true},
      {R"({"a":[1,{"b":"c"}]})", R"({"a":[1,{"b":"c"}]})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"c":2})", R"({"a":1,"b":2})", false},
      {"[]", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_values_equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " vs " << c.b;
    // The operands are swapped and the operator is used in place of the function, so both
    // spellings must agree in both directions.
    EXPECT_EQ(parsed(c.b) == parsed(c.a), c.equal) << c.b << " vs " << c.a;
  }
  // JSON text has no NaN, so it is built directly. Comparing it with itself rules out a shortcut
  // that calls the same object equal.
  Value nan(std::nan(""));
  EXPECT_FALSE(nan == nan);
}

}  // namespace
}  // namespace quillet::json
