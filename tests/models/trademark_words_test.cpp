#include "models/trademark_words.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/path_keys.h"

namespace quillet::models {
namespace {

TEST(DefaultTrademarkWords, FixedTableInOrder) {
  auto words = default_trademark_words();
  ASSERT_EQ(words.size(), 203u);
  EXPECT_EQ(words.front(), "samsung");
  EXPECT_EQ(words[24], "western digital");
  EXPECT_EQ(words[61], "dr. pepper");
  EXPECT_EQ(words[136], "l'oréal");
  EXPECT_EQ(words.back(), "mattel");
  // Entries are distinct and already lower case; near-duplicates stay apart.
  EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), words.size());
  for (const auto& w : words) EXPECT_EQ(unicode_lower(w), w) << w;
  auto pos = [&](const char* w) { return std::find(words.begin(), words.end(), w) - words.begin(); };
  EXPECT_EQ(pos("mercedes") - pos("mercedes-benz"), 1);
  EXPECT_LT(pos("pokemon"), pos("pokémon"));
  EXPECT_LT(pos("nestle"), pos("nestlé"));

  // Every call hands out a fresh list: changing one leaves the next intact.
  words.clear();
  EXPECT_EQ(default_trademark_words().size(), 203u);
}

}  // namespace
}  // namespace quillet::models
