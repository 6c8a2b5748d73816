#pragma once
// Times of status markers. Markers are ordered by their time read as an RFC 3339
// instant, never by the text: "2024-05-01T10:00:00Z" and
// "2024-05-01T10:00:00.5Z" order by the half second, and offsets count.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::models {

struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

// A parsed time as it was written: the wall-clock fields of its own offset.
struct Rfc3339Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset_seconds = 0;  // "Z" gives 0
  Instant instant;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a space in
// place of "T" are accepted. None for anything else, impossible dates included.
std::optional<Rfc3339Fields> parse_rfc3339_fields(std::string_view text);
// The instant of parse_rfc3339_fields.
std::optional<Instant> parse_rfc3339(std::string_view text);

// Marker order of times: a time that is missing or does not parse comes before
// every parsed time (those are all equivalent); parsed times order by instant, so
// two texts naming one instant are equivalent.
std::weak_ordering compare_marker_times(const std::optional<std::string>& a,
                                        const std::optional<std::string>& b);
// The same for times already read with parse_rfc3339 (none for a time that is
// missing or does not parse), for a caller that compares each time many times.
std::weak_ordering compare_marker_instants(const std::optional<Instant>& a, const std::optional<Instant>& b);

// Recency of times: parsed times by instant, above times that do not parse, which
// order among themselves by text; a missing time is the empty text.
std::weak_ordering compare_marker_recency(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The newest of the given times: parsed times by instant, above times that do
// not parse, which compare among themselves by text; the first of equivalent
// ones stays. None when no time is given.
std::optional<std::string> newest_marker_time(const std::vector<std::optional<std::string>>& times);

// Marker order of two markers: by time, then by name byte for byte. Sorting by
// it stably keeps the stored order of equal markers.
bool marker_order_less(const std::optional<std::string>& time_a, std::string_view name_a,
                       const std::optional<std::string>& time_b, std::string_view name_b);

}  // namespace quillet::models
