/*
 * Checks parse_semver and the two comparisons made on its results, semver_precedence and
 * semver_order_with_build. Texts expected to parse go through the parsed helper, while malformed
 * ones call parse_semver directly. The ordering table holds pairs written smaller first and runs
 * each through both comparisons.
 */
#include "lib/semver.h"

#include <gtest/gtest.h>

#include <compare>
#include <string>

namespace quillet {
namespace {

// A failed parse is recorded with its error and a default SemVer comes back, so the caller keeps
// running and may report follow-on mismatches.
SemVer parsed(const std::string& text) {
  auto v = parse_semver(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error());
  return v ? *v : SemVer{};
}

TEST(SemVer, ParsesPartsAndNamesTheFlaw) {
  const SemVer v = parsed("1.20.300-rc.1+build.5");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 20u);
  EXPECT_EQ(v.patch, 300u);
  EXPECT_EQ(v.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v.build, (std::vector<std::string>{"build", "5"}));
  // This major is 2^64 - 1, the largest that fits; the list below refuses the next number up.
  EXPECT_EQ(parsed("18446744073709551615.0.0").major, 18446744073709551615u);

  for (const char* bad : {"1.2", "v1.2.3", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3.4",
                          "", " 1.2.3", "1.2.3 ", "18446744073709551616.0.0", "1.2.3+b_1"}) {
    auto r = parse_semver(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << bad;
    }
  }
}

// Each row: a < b in the order named; the reverse comparison gives greater.
TEST(SemVer, Orders) {
  struct Row {
    const char* a;
    const char* b;
    bool with_build_only;  // equal in precedence, ordered only by build metadata
  };
  // Numeric identifiers compare by value: beta.2 precedes beta.11, though as text "11" sorts
  // first. The two long numbers exceed 64 bits, so converting them to an integer would not do.
  const Row rows[] = {
      {"1.9.0", "1.10.0", false},
      {"1.0.0-alpha", "1.0.0", false},
      {"1.0.0-alpha", "1.0.0-alpha.1", false},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", false},
      {"1.0.0-beta.2", "1.0.0-beta.11", false},
      {"1.0.0-rc.1", "1.0.0", false},
      {"1.0.0-2", "1.0.0-10", false},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", false},
      {"0.19.2", "0.19.2+build", true},
      {"1.0.0+2", "1.0.0+10", true},
      {"1.0.0+9", "1.0.0+a", true},
      {"1.0.0+a", "1.0.0+a.1", true},
      {"1.0.0+B", "1.0.0+a", true},
  };
  for (const Row& row : rows) {
    const SemVer a = parsed(row.a), b = parsed(row.b);
    EXPECT_EQ(semver_order_with_build(a, b), std::strong_ordering::less) << row.a << " < " << row.b;
    EXPECT_EQ(semver_order_with_build(b, a), std::strong_ordering::greater) << row.b << " > " << row.a;
    EXPECT_EQ(semver_precedence(a, b), row.with_build_only ? std::strong_ordering::equal : std::strong_ordering::less)
        << row.a << " vs " << row.b;
  }
  EXPECT_EQ(semver_order_with_build(parsed("1.0.0-x+y"), parsed("1.0.0-x+y")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace quillet
