/*
 * Checks the base64 codec in both directions against fixed pairs, then feeds the decoder malformed
 * or non-canonical text that it must refuse.
 */
#include "lib/base64.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\x00", "//4A"}};
  for (auto [raw, text] : cases) {
    // The view built from this literal stops at its zero byte with length 2, so the third byte is
    // restored by hand.
    std::string bytes(raw.data(), raw == "\xff\xfe\x00" ? 3 : raw.size());
    EXPECT_EQ(base64_encode(bytes), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  for (std::string_view text : {"Zg=", "Zg", "Zm8", "Zh==", "Zm9=", "Zm9v=", "Zm9vA", "Zm9v\n",
                                " Zm9v", "Zm-v", "Zm_v", "Zm9v====", "Z===", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
}

}  // namespace
}  // namespace quillet
