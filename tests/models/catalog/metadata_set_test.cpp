/*
 * Checks that a repeated definition name is collected once; the result is a set, so order does not
 * count.
 */
#include "models/catalog/metadata_set.h"

#include <gtest/gtest.h>

namespace quillet::models {
namespace {

TEST(MetadataSetNames, EachNameOnce) {
  auto names = collect_metadata_set_names({{"s1", "S1", std::nullopt}, {"s2", "S2", "#fff"}, {"s1", "again", {}}});
  EXPECT_EQ(names, (std::unordered_set<std::string>{"s1", "s2"}));
}

}  // namespace
}  // namespace quillet::models
