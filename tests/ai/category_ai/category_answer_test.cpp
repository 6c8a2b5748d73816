/*
 * Feeds hand-built answers to validate_category_response and checks which ones it refuses and what
 * it keeps of the rest. allowed() gives the codes an answer may use, and answer() wraps fragments
 * into the three-key object. The refusals share one error, kInvalidResponse, so a failing row is
 * known by its label.
 */
#include "ai/category_ai/category_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/category_ai/category_prompt.h"

namespace quillet::ai::category_ai {
namespace {

std::vector<std::string> allowed() { return {"AB_BA", "AB_LI", "MI", "NA_SK"}; }

// The arguments are spliced in as raw JSON, so a string must bring its own quotes. That is how a
// row can send needsReview as the text "false" instead of the boolean.
std::string answer(std::string_view categories, std::string_view reason = "\"ok\"",
                   std::string_view review = "false") {
  return "{\"categories\":" + std::string(categories) + ",\"needsReview\":" + std::string(review) +
         ",\"reason\":" + std::string(reason) + "}";
}

TEST(CategoryResponse, RefusesEveryAnswerThatBreaksTheTaxonomyOrTheShape) {
  // The last row is a valid answer padded with spaces, so only its size can get it refused.
  // Whitespace around an answer is accepted in the test below, yet it counts towards the 65536
  // bytes here.
  const struct {
    const char* label;
    std::string text;
  } invalid[] = {
      {"code twice", answer(R"(["AB_BA","AB_BA"])")},
      {"no code", answer("[]")},
      {"four codes", answer(R"(["AB_BA","AB_LI","MI","NA_SK"])")},
      {"unknown code", answer(R"(["XX"])")},
      {"lower-case code", answer(R"(["ab_ba"])")},
      {"fourth key", R"({"categories":["MI"],"needsReview":false,"reason":"r","extra":1})"},
      {"key twice", R"({"categories":["MI"],"categories":["MI"],"needsReview":false,"reason":"r"})"},
      {"missing reason", R"({"categories":["MI"],"needsReview":false})"},
      {"review as text", answer(R"(["MI"])", "\"r\"", "\"false\"")},
      {"array form", R"([["MI"],false,"r"])"},
      {"fenced", "```json\n" + answer(R"(["MI"])") + "\n```"},
      {"prose after", answer(R"(["MI"])") + " Done."},
      {"carriage return in reason", answer(R"(["MI"])", "\"a\\rb\"")},
      {"reason of 4001 bytes", answer(R"(["MI"])", "\"" + std::string(4001, 'r') + "\"")},
      {"over 65536 bytes", answer(R"(["MI"])") + std::string(65536, ' ')},
  };
  for (const auto& c : invalid) {
    auto r = validate_category_response(c.text, allowed());
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), kInvalidResponse) << c.label;
  }
}

TEST(CategoryResponse, KeepsTheAnswerOrderAndCutsTheReasonToThreeHundredCharacters) {
  auto r = validate_category_response(answer(R"(["NA_SK","AB_BA"])", "\"a\\tb\\nc\"", "true"), allowed());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->categories, (std::vector<std::string>{"NA_SK", "AB_BA"}));
  EXPECT_TRUE(r->needs_review);
  EXPECT_EQ(r->reason, "a\tb\nc");

  // 350 two-byte characters: within the byte limit, cut by characters.
  std::string long_reason;
  for (int i = 0; i < 350; ++i) long_reason += "\u00e9";
  r = validate_category_response("  " + answer(R"(["MI"])", "\"" + long_reason + "\"") + "\n", allowed());
  ASSERT_TRUE(r.ok()) << r.error();
  // 300 characters of two bytes each make 600 bytes; a cut by bytes would have left 300.
  EXPECT_EQ(r->reason.size(), 600u);
}

}  // namespace
}  // namespace quillet::ai::category_ai
