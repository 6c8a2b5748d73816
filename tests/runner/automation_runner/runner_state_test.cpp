#include "runner/automation_runner/runner_state.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet::runner::automation_runner {
namespace {

TEST(RunnerState, StartsIdleAndEmpty) {
  RunnerState s = new_runner_state();
  EXPECT_TRUE(s.processes.empty());
  EXPECT_TRUE(s.finishing_destinations.empty());
  EXPECT_TRUE(s.finished_statuses.empty());
  EXPECT_TRUE(s.lane_accounts.empty());
  EXPECT_TRUE(s.abandoned_sessions.empty());
  EXPECT_EQ(json::to_json(s.last_status),
            R"({"active":false,"mode":null,"jobId":null,"connectorId":null,"connectorVersion":null,)"
            R"("state":"idle","message":null,"destinationRuns":[]})");
  RunnerStateCell cell;
  EXPECT_FALSE(cell.lock.broken());
  EXPECT_EQ(cell.state.last_status, s.last_status);
}

}  // namespace
}  // namespace quillet::runner::automation_runner
