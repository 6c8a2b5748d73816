/*
 * Tests parsing of RFC 3339 times and the two orderings built on it: picking the newest marker
 * time and sorting markers. An instant is a pair of seconds since the Unix epoch and nanoseconds,
 * so times are compared after their offsets are removed.
 */
#include "models/catalog/marker_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>

namespace quillet::models {
namespace {

TEST(MarkerTime, ParsesRfc3339Instants) {
  struct Case {
    const char* text;
    std::optional<Instant> instant;
  };
  // 1714557600 is 2024-05-01 10:00 UTC, which 12:30 at +02:30 and 09:00 at -01:00 also reach.
  // Fraction digits after the ninth are cut off. Lowercase t and z and a space as separator are
  // accepted, but an offset or Z is required, and a trailing space is refused.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", Instant{0, 0}},
      {"2024-05-01T10:00:00.5Z", Instant{1714557600, 500000000}},
      {"2024-05-01t10:00:00.123456789123z", Instant{1714557600, 123456789}},
      {"2024-05-01 12:30:00+02:30", Instant{1714557600, 0}},
      {"2024-05-01T09:00:00-01:00", Instant{1714557600, 0}},
      {"2024-02-29T00:00:00Z", Instant{1709164800, 0}},
      {"1969-12-31T23:59:59Z", Instant{-1, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"2024-05-01T10:00:00Z ", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.instant) << c.text;
}

TEST(MarkerTime, KeepsTheWallClockFieldsAndOffsetAsWritten) {
  std::optional<Rfc3339Fields> f = parse_rfc3339_fields("2024-05-01 23:20:30.25-03:30");
  ASSERT_TRUE(f);
  EXPECT_EQ((std::array{f->year, f->month, f->day, f->hour, f->minute, f->second}),
            (std::array{2024, 5, 1, 23, 20, 30}));
  EXPECT_EQ(f->nanos, 250000000u);
  EXPECT_EQ(f->offset_seconds, -(3 * 3600 + 30 * 60));
  // 23:20:30 at -03:30 is 02:50:30 UTC on the next day, while the day field above stays 1.
  EXPECT_EQ(f->instant, (Instant{1714618230, 250000000}));
  EXPECT_EQ(parse_rfc3339_fields("2024-05-01T10:00:00Z")->offset_seconds, 0);
  EXPECT_FALSE(parse_rfc3339_fields("2024-05-01"));
}

TEST(MarkerTime, NewestComparesInstantsNotText) {
  using T = std::vector<std::optional<std::string>>;
  // Text order would pick "...00Z" ('Z' sorts after '.').
  EXPECT_EQ(newest_marker_time(T{"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00Z"}),
            "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(newest_marker_time(T{"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z"}),
            "2024-05-01T10:00:00.5Z");
  // An offset earlier in text can be later in time.
  EXPECT_EQ(newest_marker_time(T{"2024-05-01T11:00:00Z", "2024-05-01T10:30:00-01:00"}),
            "2024-05-01T10:30:00-01:00");
  // Parsed times beat unreadable ones, which compare by text among themselves.
  EXPECT_EQ(newest_marker_time(T{"zzz", "2000-01-01T00:00:00Z", std::nullopt}), "2000-01-01T00:00:00Z");
  EXPECT_EQ(newest_marker_time(T{"aaa", std::nullopt, "bbb"}), "bbb");
  // One instant in two spellings: the first stays.
  EXPECT_EQ(newest_marker_time(T{"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000Z"}),
            "2024-05-01T10:00:00Z");
  EXPECT_EQ(newest_marker_time(T{std::nullopt}), std::nullopt);
  EXPECT_EQ(newest_marker_time(T{}), std::nullopt);
}

TEST(MarkerTime, MarkerOrder) {
  struct M {
    std::optional<std::string> at;
    std::string name;
  };
  // The input lists submit before accept at the same instant, so a stable sort alone would leave
  // them that way; the name must break the tie. The two equal alpha entries check that the
  // comparison holds for duplicates, where neither may be less than the other.
  std::vector<M> markers = {{"2024-05-01T10:00:01Z", "upload"},
                            {"2024-05-01T10:00:00.5Z", "submit"},
                            {"not a time", "zeta"},
                            {std::nullopt, "alpha"},
                            {"2024-05-01T10:00:00.500Z", "accept"},
                            {std::nullopt, "alpha"}};
  std::vector<M> sorted = markers;
  std::stable_sort(sorted.begin(), sorted.end(), [](const M& a, const M& b) {
    return marker_order_less(a.at, a.name, b.at, b.name);
  });
  std::vector<std::string> names;
  for (const auto& m : sorted) names.push_back(m.name);
  // Markers without a readable time come before those with one. Among the timed ones the earliest
  // instant comes first, so upload, half a second later, is last.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "alpha", "zeta", "accept", "submit", "upload"}));
  EXPECT_EQ(sorted[0].at, std::nullopt);
}

}  // namespace
}  // namespace quillet::models
