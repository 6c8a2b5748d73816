/*
 * Checks that a category request reads the same from a keyed object and from a positional array,
 * and that incomplete or mistyped requests are refused. request_with builds the text around
 * kCategories and doc turns it into a value tree for the readers. Cases about repeated keys or
 * trailing characters hand the text itself to the text readers, because a tree no longer shows
 * either.
 */
#include "models/automation/category_ai.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/json/codec.h"
#include "lib/json/parse.h"

namespace quillet {
namespace {

json::Value doc(std::string_view text) {
  auto v = json::parse_json_value(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? std::move(*v) : json::Value();
}

// "hint" is not part of CategoryOption, so the readers have to skip it.
constexpr const char* kCategories = R"([{"code":"AB_BA","label":"Abstract > Backgrounds","hint":1}])";

// `extra` lands directly before "categories", so a non-empty one must end with its own comma; an
// empty one leaves includeImage out.
std::string request_with(std::string_view extra) {
  return std::string(R"({"assetId":"a","title":"T","description":"D","keywords":[],"transport":"api",)") +
         std::string(extra) + R"("categories":)" + kCategories + "}";
}

TEST(CategoryAiRecords, RequestReadsObjectAndArrayForms) {
  auto plain = read_category_ai_request(doc(request_with(R"("includeImage":true,"uiOnly":"x",)")));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(plain->ai_settings);
  EXPECT_TRUE(plain->include_image);
  EXPECT_EQ(plain->categories, (std::vector<CategoryOption>{{"AB_BA", "Abstract > Backgrounds"}}));
  auto null_settings = read_category_ai_request(doc(request_with(R"("includeImage":true,"aiSettings":null,)")));
  ASSERT_TRUE(null_settings.ok()) << null_settings.error();
  EXPECT_EQ(*null_settings, *plain);

  // Positions run aiSettings, assetId, title, description, keywords, transport, includeImage,
  // categories; the leading null means no settings.
  auto array = read_category_ai_request(
      doc(std::string(R"([null,"a","T","D",[],"api",true,)") + kCategories + "]"));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(*array, *plain);

  // includeImage missing, includeImage given as a string, and an array that stops after seven of
  // its eight elements.
  for (std::string bad : {request_with(""), request_with(R"("includeImage":"true",)"),
                          std::string(R"([null,"a","T","D",[],"api",true])")}) {
    EXPECT_FALSE(read_category_ai_request(doc(bad)).ok()) << bad;
  }
  // A key given twice is seen in the text (a value tree keeps one of them).
  EXPECT_TRUE(json::from_text<CategoryAiRequest>(request_with(R"("includeImage":true,"title":"again",)"))
                  .error()
                  .starts_with("duplicate field `title`"));
  EXPECT_NE(read_category_ai_request(doc(request_with(""))).error().find("missing field `includeImage`"),
            std::string::npos);
}

TEST(CategoryAiRecords, OptionListsFromTextAllowOnlyTrailingWhiteSpace) {
  EXPECT_TRUE(parse_category_options_json(std::string(kCategories) + " \n").ok());
  EXPECT_TRUE(parse_category_options_json(R"([["AB_BA","Abstract > Backgrounds"]])").ok());
  EXPECT_FALSE(parse_category_options_json(std::string(kCategories) + " x").ok());
  EXPECT_FALSE(parse_category_options_json(R"([{"code":"AB_BA"}])").ok());
  EXPECT_TRUE(read_category_options(doc("[]"))->empty());
}

}  // namespace
}  // namespace quillet
