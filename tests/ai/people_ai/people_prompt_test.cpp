#include "ai/people_ai/people_prompt.h"

#include <gtest/gtest.h>

#include "lib/text.h"

namespace quillet::ai::people_ai {
namespace {

// The text is sent verbatim; a slip in one of its literal pieces (a lost space
// between sentences) shows in its length and its seams.
TEST(PeoplePrompt, BuiltInTextIsWhole) {
  const std::string_view prompt = builtin_people_prompt();
  EXPECT_EQ(utf8_scalar_count(prompt), 1478u);
  EXPECT_TRUE(prompt.starts_with("Inspect ONLY the attached visual evidence for human presence. Do not use"));
  EXPECT_TRUE(prompt.ends_with("not metadata suggestions. Return only the specified JSON."));
  EXPECT_EQ(prompt.find("  "), std::string_view::npos);
  EXPECT_EQ(prompt.find('\n'), std::string_view::npos);
}

}  // namespace
}  // namespace quillet::ai::people_ai
