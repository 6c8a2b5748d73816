/*
 * Gives out the time and runs pauses through replaceable functions, falling back to the system
 * clock and cancellable_sleep when none is set.
 */
#include "lib/clock.h"

#include <utility>

#include "lib/runtime.h"

namespace quillet {

std::chrono::system_clock::time_point Clock::now() const {
  Now now;
  {
    // Copied under the lock but called outside it, so a replacement can itself call set without
    // deadlocking.
    std::lock_guard lock(mu_);
    now = now_;
  }
  return now ? now() : std::chrono::system_clock::now();
}

bool Clock::sleep(std::stop_token token, std::chrono::milliseconds pause) const {
  Sleep sleep;
  {
    // Holding mu_ through the pause would block now and set until it ended.
    std::lock_guard lock(mu_);
    sleep = sleep_;
  }
  return sleep ? sleep(std::move(token), pause) : cancellable_sleep(std::move(token), pause);
}

void Clock::set(Now now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void Clock::set_sleep(Sleep sleep) {
  std::lock_guard lock(mu_);
  sleep_ = std::move(sleep);
}

const Clock& Clock::system() {
  static const Clock clock;
  return clock;
}

}  // namespace quillet
