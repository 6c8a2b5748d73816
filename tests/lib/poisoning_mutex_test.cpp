#include "lib/poisoning_mutex.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(PoisoningMutex, NormalReleaseKeepsItUsableAndExceptionUnwindBreaksIt) {
  PoisoningMutex mu;
  { auto guard = mu.lock(); ASSERT_TRUE(guard); }
  {
    auto guard = mu.lock();
    ASSERT_TRUE(guard);
    // Another thread can take it only after the release.
    std::thread other([&] { EXPECT_TRUE(mu.lock()); });
    guard.reset();
    other.join();
  }
  EXPECT_FALSE(mu.broken());

  try {
    auto guard = mu.lock();
    throw std::runtime_error("holder ends abnormally");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mu.broken());
  EXPECT_FALSE(mu.lock());
  EXPECT_FALSE(mu.lock());  // still broken, and not left locked
}

TEST(PoisoningMutex, GuardMadeDuringUnwindOnlyBreaksOnANewException) {
  PoisoningMutex mu;
  struct Cleanup {
    PoisoningMutex& mu;
    ~Cleanup() { auto guard = mu.lock(); }  // locks and unlocks while unwinding
  };
  try {
    Cleanup cleanup{mu};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mu.broken());
}

}  // namespace
}  // namespace quillet
