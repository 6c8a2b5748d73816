/*
 * Pins down how loosely typed JSON values turn into text, flags, lists, booleans and integers. The
 * conversions take a pointer, where null stands for a missing value, and report "no value" through
 * an empty optional or an empty list rather than an error.
 */
#include "models/catalog/ims_values.h"

#include <gtest/gtest.h>

#include "lib/json/parse.h"

namespace quillet::models {
namespace {

// Dereferences the parse unchecked, so the text must be valid JSON.
json::Value v(std::string_view text) { return *json::parse_json_value(text); }

TEST(ImsValues, TextRule) {
  EXPECT_EQ(ims_value_as_text(nullptr), std::nullopt);
  struct Case {
    const char* json;
    std::optional<std::string> text;
  } cases[] = {
      {"null", std::nullopt},    {R"(" a ")", " a "},        {"true", "true"},     {"false", "false"},
      {"12.5", "12.5"},          {"-3", "-3"},               {"5", "5"},           {R"([1, "x"])", R"([1,"x"])"},
      {R"({"a" : 1})", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    json::Value value = v(c.json);
    EXPECT_EQ(ims_value_as_text(&value), c.text) << c.json;
  }
}

TEST(ImsValues, FlagRule) {
  EXPECT_EQ(ims_value_as_flag(nullptr), std::nullopt);
  struct Case {
    const char* json;
    std::optional<bool> flag;
  } cases[] = {
      {"true", true},         {"false", false},        {"2", true},           {"0", false},
      {"-1", true},           {"1.0", std::nullopt},   {"18446744073709551615", std::nullopt},
      {R"("TRUE")", true},    {R"("fAlSe")", false},   {R"("1")", true},      {R"("0")", false},
      {R"(" 1")", std::nullopt}, {R"("yes")", std::nullopt}, {R"("maybe")", std::nullopt},
      {"null", std::nullopt}, {"[]", std::nullopt},    {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    json::Value value = v(c.json);
    EXPECT_EQ(ims_value_as_flag(&value), c.flag) << c.json;
  }
}

TEST(ImsValues, ListRule) {
  EXPECT_TRUE(ims_value_as_list(nullptr).empty());
  struct Case {
    const char* json;
    std::vector<std::string> list;
  } cases[] = {
      {R"("sky, sea;; ,shore ,")", {"sky", "sea", "shore"}},
      {R"([" a", "", null, 5, true])", {" a", "", "5", "true"}},
      {R"({"a":"b"})", {}},
      {"null", {}},
      {"7", {"7"}},
      {"false", {"false"}},
  };
  for (const Case& c : cases) {
    json::Value value = v(c.json);
    EXPECT_EQ(ims_value_as_list(&value), c.list) << c.json;
  }
}

TEST(ImsValues, StrictBoolAndInteger) {
  // big is one past INT64_MAX and neg is exactly INT64_MIN, so the pair marks both edges of the
  // accepted range.
  json::Value t = v("true"), one = v("1"), big = v("9223372036854775808"), neg = v("-9223372036854775808"),
              frac = v("2.0"), text = v(R"("3")");
  EXPECT_EQ(ims_value_as_strict_bool(&t), true);
  EXPECT_EQ(ims_value_as_strict_bool(&one), std::nullopt);
  EXPECT_EQ(ims_value_as_integer(&one), 1);
  EXPECT_EQ(ims_value_as_integer(&neg), INT64_MIN);
  EXPECT_EQ(ims_value_as_integer(&big), std::nullopt);
  EXPECT_EQ(ims_value_as_integer(&frac), std::nullopt);
  EXPECT_EQ(ims_value_as_integer(&text), std::nullopt);
}

}  // namespace
}  // namespace quillet::models
