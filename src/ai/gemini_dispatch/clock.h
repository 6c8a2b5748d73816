#pragma once
// The wall clock and the cancellable pause of the Gemini operations, replaceable
// so that tests can run waits of seconds or an hour in no time.

#include <chrono>
#include <functional>
#include <stop_token>

#include "lib/runtime.h"

namespace quillet::ai::gemini_dispatch {

struct GeminiClock {
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // False when the token fired before the pause was over.
  std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep = cancellable_sleep;
};

}  // namespace quillet::ai::gemini_dispatch
