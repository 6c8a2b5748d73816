#include "lib/siphash.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quillet {
namespace {

TEST(Siphash13, ZeroKeyValues) {
  EXPECT_EQ(fmt::format("{:016x}", siphash13_zero_key("abc").value_or(0)), "c03bc3a0042630f2");
  // Longer than one 8-byte block and with a tail, so every round path runs.
  EXPECT_NE(siphash13_zero_key("abcdefghijk"), siphash13_zero_key("abcdefghijl"));
}

}  // namespace
}  // namespace quillet
