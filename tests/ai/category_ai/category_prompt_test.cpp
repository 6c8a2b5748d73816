/*
 * Checks the built-in category list and prompt, the text build_category_prompt assembles from a
 * request, the limits it enforces and the schema for answers. Tests that need a request start from
 * valid_request() and change single fields. The last test compares category_prompt_text with
 * build_category_prompt, so both must keep producing the same text for the same metadata.
 */
#include "ai/category_ai/category_prompt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/json/write.h"
#include "lib/text.h"
#include "ai/local_ai/chat.h"

namespace quillet::ai::category_ai {

using local_ai::kLocalAiInlineSchemaInstruction;

namespace {

CategoryAiRequest valid_request() {
  // The categories have to be the whole built-in list in its own order, or the request is refused.
  // The quotes in the description must come out escaped in the prompt's JSON.
  CategoryAiRequest r;
  r.asset_id = "a-1";
  r.transport = "local";
  r.title = "Fox";
  r.description = "A fox in \"snow\"";
  r.keywords = {"fox", "winter"};
  r.categories = builtin_category_taxonomy().value();
  return r;
}

TEST(CategoryPrompt, TaxonomyAndPromptAreBuiltIn) {
  auto taxonomy = builtin_category_taxonomy();
  ASSERT_TRUE(taxonomy.ok()) << taxonomy.error();
  ASSERT_EQ(taxonomy->size(), 76u);
  EXPECT_EQ(taxonomy->front(), (CategoryOption{"AB_BA", "Abstract > Backgrounds"}));
  EXPECT_EQ((*taxonomy)[37], (CategoryOption{"IN_CO", "Industrial > Construction"}));
  EXPECT_EQ((*taxonomy)[38], (CategoryOption{"IN_MA", "Industrial > Manufacturing"}));
  EXPECT_EQ(taxonomy->back(), (CategoryOption{"VI", "Vintage"}));
  // Counted in Unicode characters, not bytes. An edit that changes the prompt's length has to
  // change this number too.
  EXPECT_EQ(utf8_scalar_count(builtin_category_prompt()), 628u);
}

TEST(CategoryPrompt, PromptHoldsInstructionInputModeCategoriesAndAssetData) {
  auto built = build_category_prompt(valid_request());
  ASSERT_TRUE(built.ok()) << built.error();
  ASSERT_EQ(built->allowed_codes.size(), 76u);
  // The codes keep the order of the category list, so index 5 is the sixth category offered in the
  // prompt.
  EXPECT_EQ(built->allowed_codes[5], "AN_BI");

  // Matching the exact start and end pins the order of the sections and the first and last two
  // category lines, without spelling out all 76.
  const std::string expected_start =
      std::string(builtin_category_prompt()) +
      "\n\nINPUT_MODE: text-only. Classify the subject described by the title, description and keywords. No image "
      "is expected or required; missing media is not a reason to refuse or mark the result uncertain."
      "\n\nALLOWED_CATEGORIES:\nAB_BA \u2014 Abstract > Backgrounds\nAB_LI \u2014 Abstract > Lights and Colors\n";
  EXPECT_EQ(built->prompt.substr(0, expected_start.size()), expected_start);
  const std::string expected_end =
      "\nTR_AI \u2014 Transportation > Airplanes\nVI \u2014 Vintage\n\nASSET_DATA_JSON:\n"
      R"({"title":"Fox","description":"A fox in \"snow\"","keywords":["fox","winter"]})";
  EXPECT_TRUE(built->prompt.ends_with(expected_end)) << built->prompt.substr(built->prompt.size() - 200);

  CategoryAiRequest media = valid_request();
  media.include_image = true;
  // The blank lines on both sides are part of the match, so the media sentence must stand as a
  // section of its own.
  EXPECT_NE(build_category_prompt(media)->prompt.find(
                "\n\nINPUT_MODE: media. Use the attached image/video and the supplied metadata.\n\n"),
            std::string::npos);
}

TEST(CategoryPrompt, RequestFieldsAndTaxonomyAreChecked) {
  using Change = std::function<void(CategoryAiRequest&)>;
  // The length rows go one past a limit, such as 257 bytes for an id that may have 256. An empty
  // category list or one of 257 entries is a bad request, while a list whose label, order or
  // length merely differs from the built-in one gets kInvalidTaxonomy. The count therefore has to
  // be checked before the list is compared, since 257 entries would fail the comparison as well.
  const std::vector<std::pair<Change, std::string_view>> cases = {
      {[](auto& r) { r.asset_id = "   "; }, kInvalidRequest},
      {[](auto& r) { r.asset_id = std::string(257, 'a'); }, kInvalidRequest},
      {[](auto& r) { r.transport = "browser"; }, kInvalidRequest},
      {[](auto& r) { r.title = std::string(4001, 't'); }, kInvalidRequest},
      {[](auto& r) { r.description = std::string(12001, 'd'); }, kInvalidRequest},
      {[](auto& r) { r.keywords.assign(201, "k"); }, kInvalidRequest},
      {[](auto& r) { r.keywords = {std::string(513, 'k')}; }, kInvalidRequest},
      {[](auto& r) { r.categories.clear(); }, kInvalidRequest},
      {[](auto& r) { r.categories.resize(257, r.categories[0]); }, kInvalidRequest},
      {[](auto& r) { r.categories[3].label = "abstract > Blurs"; }, kInvalidTaxonomy},
      {[](auto& r) { std::swap(r.categories[0], r.categories[1]); }, kInvalidTaxonomy},
      {[](auto& r) { r.categories.pop_back(); }, kInvalidTaxonomy},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    CategoryAiRequest r = valid_request();
    cases[i].first(r);
    auto built = build_category_prompt(r);
    ASSERT_FALSE(built.ok()) << "case " << i;
    EXPECT_EQ(built.error(), cases[i].second) << "case " << i;
  }

  // The other side of those rows: these lengths sit exactly on their limits, all at once. The
  // keywords alone come to 200 * 512 = 102,400 bytes, so a limit on the total below that would
  // break this.
  CategoryAiRequest at_limits = valid_request();
  at_limits.asset_id = std::string(256, 'a');
  at_limits.title = std::string(4000, 't');
  at_limits.description = std::string(12000, 'd');
  at_limits.keywords.assign(200, std::string(512, 'k'));
  at_limits.transport = "api";
  EXPECT_TRUE(build_category_prompt(at_limits).ok());
}

TEST(CategoryPrompt, AnswerSchemaAndTextForLocalServers) {
  // Compared as written text, so the order of the keys counts too. The enum holds just the codes
  // passed in, in the order given.
  EXPECT_EQ(json::write_compact(category_answer_schema({"AB_BA", "VI"})),
            R"({"type":"object","properties":{"categories":{"type":"array","minItems":1,"maxItems":3,)"
            R"("items":{"type":"string","enum":["AB_BA","VI"]}},"needsReview":{"type":"boolean"},)"
            R"("reason":{"type":"string"}},"required":["categories","needsReview","reason"],)"
            R"("additionalProperties":false})");

  const std::vector<std::string> keywords = {"fox"};
  const std::string plain = category_prompt_text("Fox", "", keywords, std::nullopt).value();
  CategoryAiRequest request = valid_request();
  request.title = "Fox";
  request.description = "";
  request.keywords = keywords;
  // The request's transport is "local", yet the texts agree: without local settings no schema is
  // added.
  EXPECT_EQ(plain, build_category_prompt(request)->prompt);

  LocalAiSettings lmstudio{"lmstudio", "http://127.0.0.1:1234/v1", "m", 1, "on"};
  const std::string inline_schema = category_prompt_text("Fox", "", keywords, lmstudio).value();
  const auto codes = build_category_prompt(request)->allowed_codes;
  // With the effort "on", the instruction and the compact schema follow the plain prompt. With
  // "auto", below, the text is the plain prompt again.
  EXPECT_EQ(inline_schema, plain + std::string(kLocalAiInlineSchemaInstruction) +
                               json::write_compact(category_answer_schema(codes)));
  lmstudio.reasoning_effort = "auto";
  EXPECT_EQ(category_prompt_text("Fox", "", keywords, lmstudio).value(), plain);
}

}  // namespace
}  // namespace quillet::ai::category_ai
