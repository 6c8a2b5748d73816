#include "runner/automation_runner/runner_hooks.h"

#include <gtest/gtest.h>

#include "support/result_text.h"

namespace quillet::runner::automation_runner {
namespace {

TEST(RunnerHooks, StandInsRefuseDeliveryWorkRatherThanClaimIt) {
  const RunnerHooks hooks = complete_runner_hooks({});
  const DeliveryHooks& d = hooks.delivery;
  const models::DestinationJob job;
  // Nothing pretends a receipt or result was applied: the run fails instead of
  // losing the item unseen.
  EXPECT_EQ(test::error_of(d.receipt_apply("j", json::Value(json::Object{}))), "quillet:destinationResultInvalid");
  EXPECT_EQ(test::error_of(d.apply_destination_result("j")), "quillet:destinationResultInvalid");
  EXPECT_EQ(test::error_of(d.check_destination_connector(job)), "quillet:destinationTransferNotConfigured");
  EXPECT_EQ(test::error_of(d.check_destination_job_runnable(job)), "quillet:destinationTransferNotConfigured");
  EXPECT_EQ(d.load_destination_job_for_run("j"), nullptr);
  d.reapply_destination_receipt("j");
  d.report_destination_job_telemetry(DestinationResultOutcome{}, nullptr);
  hooks.keywords.parse_connector_event("j", json::Value(), std::nullopt, false);
  hooks.keywords.forward_motionarray_connector_event("j", "info", "log", std::nullopt, std::nullopt);
}

TEST(RunnerHooks, GivenHooksAreKept) {
  RunnerHooks given;
  given.delivery.receipt_apply = [](const std::string& job_id, const json::Value&) -> Result<std::string> {
    return "asset-of-" + job_id;
  };
  int parsed = 0;
  given.keywords.parse_connector_event = [&](const std::string&, const json::Value&,
                                             const std::optional<std::string>&, bool) { ++parsed; };
  const RunnerHooks hooks = complete_runner_hooks(std::move(given));
  auto asset = hooks.delivery.receipt_apply("j", json::Value());
  ASSERT_TRUE(asset.ok());
  EXPECT_EQ(*asset, "asset-of-j");
  hooks.keywords.parse_connector_event("j", json::Value(), std::nullopt, true);
  EXPECT_EQ(parsed, 1);
  EXPECT_EQ(test::error_of(hooks.delivery.apply_destination_result("j")), "quillet:destinationResultInvalid");
}

}  // namespace
}  // namespace quillet::runner::automation_runner
