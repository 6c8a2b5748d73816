#pragma once
// Shared pieces of the job and account repository tests.

#include <gtest/gtest.h>

#include <string>

#include "db/repository/repository_test_support.h"
#include "lib/result.h"

namespace quillet::db::testing {

// The error text of a call that must fail.
template <class R>
std::string error_of(R r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string("<no error>") : std::string(r.error());
}

// A timestamp in the change-stamp form: "+00:00" offset, 0, 3, 6 or 9 fraction digits.
inline bool is_change_stamp(const std::string& t) {
  if (t.size() < 25 || t.compare(t.size() - 6, 6, "+00:00") != 0 || t[10] != 'T') return false;
  const std::size_t digits = t.size() == 25 ? 0 : t.size() - 26;
  return digits == 0 || ((digits == 3 || digits == 6 || digits == 9) && t[19] == '.');
}

}  // namespace quillet::db::testing
