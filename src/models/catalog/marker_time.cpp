/*
 * Parses RFC 3339 timestamps strictly into fields plus a UTC instant, and orders marker times by
 * that instant. Comparing instants instead of text makes times written with different offsets rank
 * correctly. The comparisons differ in how they treat text that does not parse:
 * compare_marker_times counts it as missing, while compare_marker_recency falls back to the text
 * itself when neither side parses.
 */
#include "models/catalog/marker_time.h"

namespace quillet::models {

namespace {

// Checks its own bounds and leaves `out` untouched on failure, so callers must not read it then.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count to the previous year, which puts a leap day at the end of the
  // counted year.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes year -1, era -1, year 399 of
  // that era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 -
  // 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(int y, int m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<Rfc3339Fields> parse_rfc3339_fields(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test must precede the fixed indexes below: 19 characters reach the seconds, and a
  // zone needs at least one more.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  // The month is checked first because days_in_month indexes its table with it. Second 60 is
  // accepted and lands on the same instant as second 0 of the next minute.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    // The first fraction digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits
    // the scale is 0, and further digits are read but add nothing.
    std::uint32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Subtracting the offset gives UTC: 12:00 at +02:00 becomes 10:00. The returned calendar fields
  // stay as written.
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  return Rfc3339Fields{year,  month, day, hour, minute, second, nanos, static_cast<std::int32_t>(offset),
                       Instant{secs, nanos}};
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  std::optional<Rfc3339Fields> fields = parse_rfc3339_fields(s);
  if (!fields) return std::nullopt;
  return fields->instant;
}

std::weak_ordering compare_marker_times(const std::optional<std::string>& a,
                                        const std::optional<std::string>& b) {
  return compare_marker_instants(a ? parse_rfc3339(*a) : std::nullopt, b ? parse_rfc3339(*b) : std::nullopt);
}

std::weak_ordering compare_marker_instants(const std::optional<Instant>& a, const std::optional<Instant>& b) {
  if (a && b) return *a <=> *b;
  // A missing time sorts before a present one, and two missing times are equivalent.
  return a.has_value() <=> b.has_value();
}

std::weak_ordering compare_marker_recency(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  std::optional<Instant> ia = a ? parse_rfc3339(*a) : std::nullopt;
  std::optional<Instant> ib = b ? parse_rfc3339(*b) : std::nullopt;
  if (ia && ib) return *ia <=> *ib;
  if (ia || ib) return ia.has_value() <=> ib.has_value();
  const std::string_view ta = a ? std::string_view(*a) : std::string_view();
  const std::string_view tb = b ? std::string_view(*b) : std::string_view();
  return ta <=> tb;
}

std::optional<std::string> newest_marker_time(const std::vector<std::optional<std::string>>& times) {
  std::optional<std::string> newest;
  // Only a strictly newer time replaces the current one, so the first of several equal times is
  // returned, in its own spelling.
  for (const auto& t : times)
    if (t && (!newest || compare_marker_recency(t, newest) > 0)) newest = t;
  return newest;
}

bool marker_order_less(const std::optional<std::string>& time_a, std::string_view name_a,
                       const std::optional<std::string>& time_b, std::string_view name_b) {
  auto c = compare_marker_times(time_a, time_b);
  if (c != 0) return c < 0;
  return name_a < name_b;
}

}  // namespace quillet::models
