#pragma once
// A bounded wait on a condition, for a test that must see something happen before
// it looks further: never a fixed pause followed by an assertion.

#include <chrono>
#include <thread>

namespace quillet::test {

// Looks at `done` until it holds or `bound` has passed; its last answer. The bound
// is generous: it only ends the wait of a test that is failing anyway.
template <class Condition>
bool wait_until(Condition&& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quillet::test
