/*
 * Pins the JSON form of ReleaseDetails and the way StoredReleaseJson carries a column text it
 * cannot read. Documents go in either through json::from_text, whose errors end in a position, or
 * through json::parse_json_value and json::from_value, whose errors are the bare message. The
 * refusal cases run each document down both routes, so the wording has to agree between them. The
 * last test follows a column text through read and back out of column_text.
 */
#include "models/catalog/release_details.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet::models {
namespace {

// An absent member is written as null, not left out, so a default record yields exactly these ten
// keys in this order.
constexpr std::string_view kAllNull =
    R"({"releaseType":null,"shootDate":null,"modelFirstName":null,"modelLastName":null,)"
    R"("modelGender":null,"modelBirthdate":null,"modelEthnicity":null,"propertyName":null,)"
    R"("propertyOwner":null,"releaseForm":null})";

TEST(ReleaseDetailsJson, ReadsAndWrites) {
  EXPECT_EQ(json::to_json(*json::from_text<ReleaseDetails>("{}")), kAllNull);
  EXPECT_EQ(*json::from_text<ReleaseDetails>(R"({"releaseType":null})"), ReleaseDetails{});
  // "witness" is no key of the record and is skipped without an error. The birthdate is kept as
  // free text and not checked as a date.
  auto r = json::from_text<ReleaseDetails>(
      R"({"ReleaseType":"x","witness":"w","modelBirthdate":"born in spring","propertyOwner":""})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->release_type, std::nullopt);  // keys are case-sensitive
  EXPECT_EQ(r->model_birthdate, "born in spring");
  // An empty string stays distinct from null when written.
  EXPECT_NE(json::to_json(*r).find(R"("propertyOwner":"")"), std::string::npos);

  // The array form fills members by position, so the first of the ten elements becomes the release
  // type.
  auto arr = json::from_text<ReleaseDetails>(R"(["model",null,null,null,null,null,null,null,null,null])");
  EXPECT_EQ(arr->release_type, "model");
  std::string pretty = json::to_json_pretty(*arr);
  EXPECT_TRUE(pretty.starts_with("{\n  \"releaseType\": \"model\",\n  \"shootDate\": null,")) << pretty;
  EXPECT_EQ(json::write_compact(json::to_value(*arr)), json::to_json(*arr));
}

TEST(ReleaseDetailsJson, Refused) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {R"({"releaseType":1})", "invalid type: integer `1`, expected a string"},
      {"[null,null,null,null,null,null,null,null,null]",
       "invalid length 9, expected struct ReleaseDetails with 10 elements"},
      {"null", "invalid type: null, expected struct ReleaseDetails"},
      {"5", "invalid type: integer `5`, expected struct ReleaseDetails"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::from_value<ReleaseDetails>(*json::parse_json_value(c.doc)).error(), c.error);
    EXPECT_TRUE(json::from_text<ReleaseDetails>(c.doc).error().starts_with(std::string(c.error) + " at line 1"))
        << c.doc;
  }
  // One element too many gets a different message from one too few, and it does not name the
  // struct.
  std::string eleven = "[null,null,null,null,null,null,null,null,null,null,null]";
  EXPECT_EQ(json::from_value<ReleaseDetails>(*json::parse_json_value(eleven)).error(),
            "invalid length 11, expected fewer elements in array");
  // A repeated key is refused even when both values are equal.
  EXPECT_TRUE(json::from_text<ReleaseDetails>(R"({"releaseType":"a","releaseType":"a"})")
                  .error()
                  .starts_with("duplicate field `releaseType`"));
  EXPECT_TRUE(json::from_text<ReleaseDetails>("{} x").error().starts_with("trailing characters"));
}

TEST(ReleaseDetailsJson, OptionalNestedValue) {
  EXPECT_EQ(*json::from_text<std::optional<ReleaseDetails>>("  null"), std::nullopt);
  EXPECT_EQ(*json::from_text<std::optional<ReleaseDetails>>("{}"), ReleaseDetails{});
  // Once "n" is seen the reader expects the whole word null: ending early is an EOF error, a wrong
  // letter an ident error.
  EXPECT_TRUE(json::from_text<std::optional<ReleaseDetails>>("nul").error().starts_with("EOF while parsing a value"));
  EXPECT_TRUE(json::from_text<std::optional<ReleaseDetails>>("nulx").error().starts_with("expected ident"));
}

TEST(StoredReleaseJson, UnreadableTextSurvivesTheNextSave) {
  auto none = StoredReleaseJson::read(std::nullopt);
  EXPECT_EQ(none.column_text(), std::nullopt);

  auto good = StoredReleaseJson::read(std::string(R"({"releaseType":"model"})"));
  ASSERT_TRUE(good.details);
  EXPECT_TRUE(good.error.empty());
  EXPECT_EQ(good.column_text(), json::to_json(*good.details));

  // The text "null" counts as unreadable here, unlike an empty column, which reads as nothing
  // stored.
  for (const char* bad : {R"({"releaseType":5})", "null", "{not json", "{} trailing"}) {
    auto stored = StoredReleaseJson::read(std::string(bad));
    EXPECT_EQ(stored.details, std::nullopt) << bad;
    EXPECT_FALSE(stored.error.empty()) << bad;
    EXPECT_EQ(stored.column_text(), bad);  // written back unchanged, never dropped
  }
}

}  // namespace
}  // namespace quillet::models
