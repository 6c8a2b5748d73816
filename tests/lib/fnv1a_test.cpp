/*
 * Pins the 64-bit FNV-1a hash and its hex form to known values.
 */
#include "lib/fnv1a.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(Fnv1a, PublishedVectorsAsZeroPaddedHex) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a_64_hex("foobar"), "85944171f73967e8");
  // The explicit length keeps the NUL byte in the input.
  EXPECT_EQ(fnv1a_64_hex(std::string_view("\xff\x00", 2)).size(), 16u);
}

}  // namespace
}  // namespace quillet
