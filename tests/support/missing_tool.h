#pragma once
// A test that needs something from the machine (a tool, a server program, a
// library, a test user) skips where it is missing, so a developer without it still
// gets a useful run. Under CI (CI=true) the same test fails instead: a green CI run
// means that every real tool ran.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace quillet::test {

inline bool missing_tools_fail() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace quillet::test

// Skips the test with `reason`, or fails it under CI; returns from the calling
// function either way (use it in the test body, SetUp, or a helper that SetUp calls
// with ASSERT_NO_FATAL_FAILURE and IsSkipped()).
#define QUILLET_SKIP_MISSING(reason)                                                          \
  do {                                                                                        \
    const std::string quillet_missing_reason_(reason);                                        \
    if (::quillet::test::missing_tools_fail())                                                \
      GTEST_FAIL() << quillet_missing_reason_ << " (under CI=true a missing tool is a failure)"; \
    GTEST_SKIP() << quillet_missing_reason_;                                                  \
  } while (0)
