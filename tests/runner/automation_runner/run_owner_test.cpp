#include "runner/automation_runner/run_owner.h"

#include <gtest/gtest.h>

#include "support/result_text.h"

namespace quillet::runner::automation_runner {
namespace {

class PlainOwner final : public RunOwner {};

// An owner that keeps no rows and takes no items: nothing pretends an item was
// made durable (the connector is told, and its run fails instead of losing the
// item unseen), and the run's end is left as the runner decided it.
TEST(RunOwner, AnOwnerOfNoItemsRefusesACommitAndLeavesTheEndAsItIs) {
  PlainOwner owner;
  EXPECT_TRUE(owner.claim().ok());
  EXPECT_TRUE(owner.mark_running().ok());
  EXPECT_EQ(test::error_of(owner.commit_item(json::Value(json::Object{{"assetId", "a1"}}))),
            "quillet:destinationResultInvalid");
  AutomationRunnerStatus status;
  status.state = "result_pending";
  status.message = "kept";
  const AutomationRunnerStatus before = status;
  owner.record_message(status, "runner_ready", json::Value(json::Object{}));
  const std::optional<std::string> none;
  owner.hear_message(RunMessage{"j", RunMode::login, "log", "info", none, none, json::Value()});
  owner.cancelling();
  EXPECT_FALSE(owner.finish(status));
  EXPECT_EQ(status, before);
}

}  // namespace
}  // namespace quillet::runner::automation_runner
