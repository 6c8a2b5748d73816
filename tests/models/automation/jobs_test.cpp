#include "models/automation/jobs.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(CleanResultKeywords, TrimsAndRefusesDirtyLists) {
  using List = std::vector<std::string>;
  auto ok = clean_result_keywords({"  sea ", "\u00a0sky\u3000", "sea", "Boat"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (List{"sea", "sky", "sea", "Boat"})) << "duplicates and case kept";
  EXPECT_EQ(*clean_result_keywords({}), List{});
  EXPECT_EQ(*clean_result_keywords({"\tsun set\n"}), List{"sun set"});

  for (const List& bad : {List{"ok", "   "}, List{""}, List{"a\tb"}, List{"a\nb"},
                          List{"x\u0085y"}, List{"del\x7f"}, List{"ok", "\u2028"}}) {
    auto r = clean_result_keywords(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "quillet:automationResultKeywordsInvalid");
  }
}

}  // namespace
}  // namespace quillet
