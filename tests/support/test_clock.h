#pragma once
// A set time for tests that read stored stamps: the clock stands still at an
// instant the test names, so two writes differ only when the test moves it.

#include <chrono>

#include "lib/clock.h"

namespace quillet::test {

// 2026-03-04T05:06:07.120 UTC.
inline const std::chrono::system_clock::time_point kTestInstant =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5) + std::chrono::minutes(6) +
    std::chrono::seconds(7) + std::chrono::milliseconds(120);

inline void set_time(Clock& clock, std::chrono::system_clock::time_point at) {
  clock.set([at] { return at; });
}

}  // namespace quillet::test
