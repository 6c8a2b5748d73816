/*
 * Tests the JSON rules of stock policy overrides and of a few request and account records. For
 * overrides the main concern is presence: some members tell a missing key from an explicit null,
 * others treat both alike, and the difference must survive writing and reading. round() drives
 * those cases through both readers and the writer, while value_error and text_error give the
 * message of a refused read, or <ok> when the text is accepted.
 */
#include "models/catalog/policy_records.h"

#include <gtest/gtest.h>

#include "models/settings/record_test_support.h"

namespace quillet {
namespace {

using namespace record_test;

// Reads from both a value tree and the text, and writes compact.
std::string round(std::string_view text) {
  StockPolicyOverrides a = value_read<StockPolicyOverrides>(text);
  StockPolicyOverrides b = text_read<StockPolicyOverrides>(text);
  EXPECT_EQ(a, b) << text;
  std::string out = serialize_stock_policy_overrides(a);
  // Comparing records instead of text lets the output differ from the input while still proving
  // that nothing was lost on the way.
  EXPECT_EQ(*parse_stock_policy_overrides_json(out), a) << out;
  return out;
}

TEST(StockPolicyOverrides, PresenceStatesSurviveAWriteAndRead) {
  // Null is kept for editorial, maxImagePixels and minFileBytes, but reads as absent for photo
  // under content, for allowedExtensions and for whole sections. Unknown keys vanish, including
  // ones that differ only by case, like minwidth. An enum may also be written as an object with
  // one null member; {"warn":null} comes out as "warn". Members are written in a fixed order, so
  // video moves ahead of editorial.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"ai":{},"other":[1,{"x":null}]})", R"({"ai":{}})"},
      {R"({"ai":{"own":1}})", R"({"ai":{}})"},
      {R"({"content":{"photo":null}})", R"({"content":{}})"},
      {R"({"content":{"editorial":null,"video":true}})", R"({"content":{"video":true,"editorial":null}})"},
      {R"({"file":{"maxImagePixels":null}})", R"({"file":{"maxImagePixels":null}})"},
      {R"({"file":{"minWidth":2147483647,"maxWidth":-2147483648,"maxDurationSeconds":9223372036854775807}})",
       R"({"file":{"minWidth":2147483647,"maxWidth":-2147483648,"maxDurationSeconds":9223372036854775807}})"},
      {R"([null,null,null,{"filenameMode":"preserve"}])", R"({"transfer":{"filenameMode":"preserve"}})"},
      {R"({"file":{"photo":[["jpg","png"],null,10]}})",
       R"({"file":{"photo":{"allowedExtensions":["jpg","png"],"minFileBytes":null,"maxFileBytes":10}}})"},
      {R"({"file":{"video":{"allowedExtensions":[]},"Photo":{}}})",
       R"({"file":{"video":{"allowedExtensions":[]}}})"},
      {R"({"file":{"photo":{"allowedExtensions":null}}})", R"({"file":{"photo":{}}})"},
      {R"({"ai":{"enforcement":{"warn":null},"providerPolicy":"not_allowed"}})",
       R"({"ai":{"providerPolicy":"not_allowed","enforcement":"warn"}})"},
      {R"({"file":{"minwidth":5}})", R"({"file":{}})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(round(in), out) << in;

  StockPolicyOverrides o = value_read<StockPolicyOverrides>(R"({"content":{"editorial":null},"file":{"minHeight":7}})");
  // editorial was given as null, min_width not at all. Code that treats the two as the same would
  // drop the explicit null on the next write.
  EXPECT_TRUE(o.content->editorial.is_null());
  EXPECT_TRUE(o.content->photo == std::nullopt);
  EXPECT_TRUE(o.file->min_width.is_absent());
  EXPECT_EQ(o.file->min_height, ThreeState<int32_t>::of(7));
}

TEST(StockPolicyOverrides, Refusals) {
  // These messages belong to the value tree reader and carry no position. The text reader words
  // some of the same faults differently, as the checks after the loop show.
  const std::pair<const char*, const char*> value_cases[] = {
      {R"({"file":{"minWidth":2147483648}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"file":{"photo":{"maxFileBytes":9223372036854775808}}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"file":{"maxHeight":100.0}})", "invalid type: floating point `100.0`, expected i32"},
      {R"({"file":{"photo":{"allowedExtensions":["jpg",1]}}})", "invalid type: integer `1`, expected a string"},
      {R"({"ai":{"enforcement":"Warn"}})", "unknown variant `Warn`, expected one of `allow`, `warn`, `block`"},
      {R"({"ai":{"enforcement":{"warn":1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"ai":{"enforcement":{}}})", "invalid value: map, expected map with a single key"},
      {R"({"ai":{"providerPolicy":"not-allowed"}})",
       "unknown variant `not-allowed`, expected one of `allowed`, `not_allowed`, `unknown`"},
      {R"({"transfer":{"filenameMode":"Preserve"}})",
       "unknown variant `Preserve`, expected `stock_default` or `preserve`"},
      {R"([null,null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"({"content":"x"})", R"(invalid type: string "x", expected struct StockContentPolicyOverrides)"},
      {R"(5)", "invalid type: integer `5`, expected struct StockPolicyOverrides"},
  };
  for (const auto& [text, message] : value_cases)
    EXPECT_EQ(value_error<StockPolicyOverrides>(text), message) << text;

  // Column 17 is the closing quote of the second "file" key, so the fault is found before its
  // value is read.
  EXPECT_EQ(parse_stock_policy_overrides_json(R"({"file":{},"file":{}})").error(),
            "duplicate field `file` at line 1 column 17");
  // Column 22 is where the fifth element starts. The text reader stops after four, whereas the
  // tree reader counts five and reports the length.
  EXPECT_EQ(parse_stock_policy_overrides_json(R"([null,null,null,null,null])").error(),
            "trailing characters at line 1 column 22");
  EXPECT_EQ(parse_stock_policy_overrides_json(R"({"ai":{"enforcement":5}})").error(),
            "expected value at line 1 column 22");
  EXPECT_FALSE(parse_stock_policy_overrides_json(R"("x")").ok());
}

// Every integer field, in both readers, refuses a number written with a fraction or
// an exponent even when its value is whole; the enum object forms need one member.
TEST(StockPolicyOverrides, EveryIntegerFieldAndEnumObjectForm) {
  // The percent sign marks where each number goes, so a single loop can try the same spellings in
  // i32 and i64 fields.
  const char* fields[] = {R"({"file":{"minWidth":%}})", R"({"file":{"minHeight":%}})", R"({"file":{"maxWidth":%}})",
                          R"({"file":{"maxHeight":%}})", R"({"file":{"maxImagePixels":%}})",
                          R"({"file":{"minDurationSeconds":%}})", R"({"file":{"maxDurationSeconds":%}})",
                          R"({"file":{"video":{"minFileBytes":%}}})", R"({"file":{"illustration":{"maxFileBytes":%}}})"};
  for (std::string field : fields) {
    // Found once on the template and reused for each copy; replace() works on a copy, so field
    // keeps its mark.
    const size_t at = field.find('%');
    for (const char* number : {"100.0", "1e3"}) {
      std::string text = field;
      text.replace(at, 1, number);
      EXPECT_NE(value_error<StockPolicyOverrides>(text), "<ok>") << text;
      EXPECT_NE(text_error<StockPolicyOverrides>(text), "<ok>") << text;
    }
    std::string whole = field;
    // -7 is accepted and written back unchanged: reading checks the type and range of the number,
    // not whether a negative size makes sense.
    whole.replace(at, 1, "-7");
    EXPECT_EQ(round(whole), whole);
  }
  EXPECT_EQ(round(R"({"file":{"photo":{"maxFileBytes":9223372036854775807}}})"),
            R"({"file":{"photo":{"maxFileBytes":9223372036854775807}}})");

  // The object form of an enum needs exactly one member; two are refused even when both names are
  // known.
  EXPECT_EQ(value_error<StockPolicyOverrides>(R"({"ai":{"enforcement":{"warn":null,"block":null}}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<StockPolicyOverrides>(R"({"ai":{"enforcement":{"Warn":null}}})"),
            "unknown variant `Warn`, expected one of `allow`, `warn`, `block`");
  EXPECT_EQ(value_error<StockPolicyOverrides>(R"({"ai":{"enforcement":true}})"),
            "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(text_error<StockPolicyOverrides>(R"({"ai":{"enforcement":{}}})"), "expected value at line 1 column 23");
  // Column 33 is the last letter of the first null. The text reader wants the object to close
  // there and meets a comma instead.
  EXPECT_EQ(text_error<StockPolicyOverrides>(R"({"ai":{"enforcement":{"warn":null,"block":null}}})"),
            "expected value at line 1 column 33");
  EXPECT_EQ(text_error<StockPolicyOverrides>(R"({"transfer":{"filenameMode":{"preserve":null}}})"), "<ok>");
}

TEST(RequestKeySets, StatusMutationAndJpegRequests) {
  // At is skipped as an unknown key, so the value comes from at alone. A null data reads as no
  // data, and missing subjects give an empty list.
  StatusMutationRequest s = value_read<StatusMutationRequest>(
      R"({"assetIds":["a"],"markerName":"upload","At":"x","at":"2026","data":null})");
  EXPECT_EQ(s.at, "2026");
  EXPECT_FALSE(s.data);
  EXPECT_TRUE(s.subjects.empty());
  EXPECT_EQ(value_read<StatusMutationRequest>(R"({"assetIds":[],"markerName":"m","data":{"k":1}})").data,
            *json::parse_json_value(R"({"k":1})"));
  // Six elements are enough because the seventh has a default. With five, the sixth is missing,
  // and the message still names the full count of 7.
  EXPECT_FALSE(value_read<StatusMutationRequest>(R"([["a"],"m",null,[],null,null])").account_label);
  EXPECT_EQ(value_error<StatusMutationRequest>(R"([["a"],"m",null,[],null])"),
            "invalid length 5, expected struct StatusMutationRequest with 7 elements");

  JpegCreationRequest j = value_read<JpegCreationRequest>(R"({"assetIds":["a"],"mode":"m","overwrite":false})");
  EXPECT_FALSE(j.position_unit || j.position_value);
  // The whole number 50 is accepted for a floating-point member, unlike the reverse case in the
  // integer fields above.
  EXPECT_EQ(value_read<JpegCreationRequest>(R"([["a"],"m","percent",50,true])").position_value, 50.0);
  EXPECT_EQ(value_error<JpegCreationRequest>(R"({"assetIds":["a"],"mode":"m"})"), "missing field `overwrite`");
  EXPECT_EQ(value_error<JpegCreationRequest>(R"([["a"]])"),
            "invalid length 1, expected struct JpegCreationRequest with 5 elements");
  EXPECT_EQ(value_error<JpegCreationRequest>(R"([["a"],"m",null,null,true,1])"),
            "invalid length 6, expected fewer elements in array");
  // A list must be an array; null is not taken as an empty one.
  EXPECT_EQ(value_error<JpegCreationRequest>(R"({"assetIds":null,"mode":"m","overwrite":true})"),
            "invalid type: null, expected a sequence");

  PortableAccount a = value_read<PortableAccount>(R"({"id":"1","destinationId":"d","label":"L"})");
  EXPECT_FALSE(a.external_identifier);
  // The missing identifier reads as no value but is written as null, so the output has one member
  // more than the input.
  EXPECT_EQ(json::to_json(a), R"({"id":"1","destinationId":"d","label":"L","externalIdentifier":null})");
  EXPECT_EQ(value_error<PortableAccount>(R"({"id":"1","label":"L"})"), "missing field `destinationId`");
}

}  // namespace
}  // namespace quillet
