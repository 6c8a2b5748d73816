#include "lib/reorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillet {
namespace {

// Whatever the cycles of the order, each position ends up with the item the order
// names for it, items that only move (no copies) included.
TEST(ApplyOrder, PutsEachItemWhereTheOrderSays) {
  const std::vector<std::vector<std::size_t>> orders = {
      {}, {0}, {0, 1, 2, 3}, {1, 0, 2, 3}, {3, 0, 1, 2}, {5, 2, 3, 1, 4, 6, 0}, {2, 3, 0, 1, 4}};
  for (const std::vector<std::size_t>& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    std::vector<std::unique_ptr<std::string>> items;
    for (std::size_t i = 0; i < order.size(); ++i) items.push_back(std::make_unique<std::string>(std::to_string(i)));
    apply_order(items, order);
    ASSERT_EQ(items.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE(items[i]);
      EXPECT_EQ(*items[i], std::to_string(order[i]));
    }
  }
}

}  // namespace
}  // namespace quillet
