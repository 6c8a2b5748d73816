#pragma once
// A run placed straight into a record slot, as if its start had just claimed it,
// and its end without a loop, for tests of the steps that work on the record.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>

#include "ai/run_slots/record_slot.h"

namespace quillet::test {

// A holder that failed while holding the slot's lock leaves it broken.
inline void break_slot_lock(ai::run_slots::RunSlot& slot) {
  try {
    auto guard = slot.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// `run` holds the slot from now on, in place of whatever held it; its cancel.
template <class Run>
std::stop_source place_running_run(ai::run_slots::RecordSlot<Run>& slot, Run run) {
  auto guard = slot.lock();
  EXPECT_TRUE(guard.has_value()) << "the slot's lock is broken";
  if (!guard) return std::stop_source();
  if (const std::optional<Run>& current = slot.record(*guard)) slot.release(*guard, current->id);
  std::optional<ai::run_slots::RunClaim> claim = slot.open(*guard, std::move(run));
  EXPECT_TRUE(claim.has_value()) << "the slot refused the run";
  return claim ? claim->cancel : std::stop_source();
}

// The slot's run ends in `state` and lets the slot go.
template <class Run>
void end_placed_run(ai::run_slots::RecordSlot<Run>& slot, const std::string& state) {
  auto guard = slot.lock();
  ASSERT_TRUE(guard.has_value());
  std::optional<Run>& run = slot.record(*guard);
  ASSERT_TRUE(run.has_value());
  run->state = state;
  slot.release(*guard, run->id);
}

}  // namespace quillet::test
