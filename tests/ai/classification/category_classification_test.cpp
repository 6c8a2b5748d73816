/*
 * Checks how classification_attempts picks its count: the local transport uses its own when one is
 * set and the general one otherwise, and the result is held between 1 and 5.
 */
#include "ai/classification/category_classification.h"

#include <gtest/gtest.h>

#include <optional>

namespace quillet::ai::classification {
namespace {

TEST(CategoryAttempts, LocalTakesItsOwnCountAndBothAreClamped) {
  GeminiAutomationSettings s;
  // On "api" a maximum of 9 gives 5 and one of 0 gives 1.
  const struct {
    uint64_t max;
    std::optional<uint64_t> local;
    const char* transport;
    uint64_t expected;
  } rows[] = {
      {0, std::nullopt, "api", 1}, {9, std::nullopt, "api", 5},  {3, 2, "api", 3},
      {9, 2, "local", 2},          {3, std::nullopt, "local", 3}, {1, 0, "local", 1},
  };
  for (const auto& row : rows) {
    s.max_attempts = row.max;
    s.local_max_attempts = row.local;
    EXPECT_EQ(classification_attempts(s, *parse_ai_transport(row.transport)), row.expected)
        << row.max << " " << row.transport;
  }
}

}  // namespace
}  // namespace quillet::ai::classification
