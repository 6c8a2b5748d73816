#include "models/automation/runner_records.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet {
namespace {

TEST(RunnerRecords, EveryKeyWrittenNullsKept) {
  GeminiApiKey key{"k1", "Main", -1, true, "unchecked", std::nullopt, std::nullopt, std::nullopt};
  std::string text = json::to_json(key);
  EXPECT_EQ(text,
            R"({"id":"k1","label":"Main","sortOrder":-1,"enabled":true,"state":"unchecked",)"
            R"("cooldownUntilUtc":null,"lastCheckedAtUtc":null,"lastError":null})");
  EXPECT_EQ(text.find("apiKey\""), std::string::npos) << "no key material under any key";

  EXPECT_EQ(json::to_json(GeminiAccount{"a", "Acc", -2, false, std::nullopt, std::nullopt, "c", "u"}),
            R"({"id":"a","label":"Acc","position":-2,"enabled":false,"suspendedAtUtc":null,)"
            R"("suspendedReason":null,"createdAtUtc":"c","updatedAtUtc":"u"})");
  EXPECT_EQ(json::to_json(AutomationLane{"lane-1", std::nullopt, std::nullopt, std::nullopt, "idle", std::nullopt}),
            R"({"id":"lane-1","accountId":null,"accountLabel":null,"jobId":null,"state":"idle","message":null})");

  AutomationRunnerStatus status{true, "browser", "j", "c", std::nullopt, "running", std::nullopt,
                                {{"d1", "uploading", std::nullopt}}};
  EXPECT_EQ(json::to_json(status),
            R"({"active":true,"mode":"browser","jobId":"j","connectorId":"c","connectorVersion":null,)"
            R"("state":"running","message":null,"destinationRuns":[{"jobId":"d1","state":"uploading","message":null}]})");

  AutomationRunnerEvent idle{std::nullopt, "", "", "", json::Value()};
  EXPECT_EQ(json::to_json(idle), R"({"jobId":null,"connectorId":"","connectorVersion":"","mode":"","payload":null})");
  AutomationRunnerEvent ev{"j", "c", "1.2.0", "run", *json::parse_json_value(R"({"type":"progress","n":[1]})")};
  EXPECT_EQ(json::to_json(ev),
            R"({"jobId":"j","connectorId":"c","connectorVersion":"1.2.0","mode":"run",)"
            R"("payload":{"type":"progress","n":[1]}})");
}

}  // namespace
}  // namespace quillet
