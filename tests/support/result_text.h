#pragma once
// The error text of a result, or "<ok>" when it holds a value, so that one
// comparison checks both that a call failed and how.

#include <string>

namespace quillet::test {

template <class R>
std::string error_of(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

}  // namespace quillet::test
