#pragma once
// File mutations for tests. begun_file_mutation is for a test that calls a
// file-changing function itself: the recovery guard must let it begin on the test's
// profile, and a refusal fails the test with the guard's text, thrown since there is
// no mutation to hand back.

#include <stdexcept>
#include <utility>

#include "file_changes/file_mutation.h"
#include "services/services.h"

namespace quillet::testing {

inline file_changes::FileMutation begun_file_mutation(Services& services) {
  Result<file_changes::FileMutation> begun = file_changes::begin_file_mutation(services);
  if (!begun) throw std::runtime_error("the file mutation was refused: " + begun.error());
  return std::move(begun).value();
}

// The recovery guard's answer alone: begins a file mutation and lets it go at once.
inline Status try_file_mutation(Services& services) {
  Result<file_changes::FileMutation> begun = file_changes::begin_file_mutation(services);
  if (!begun) return begun.take_error();
  return ok_status();
}

}  // namespace quillet::testing
