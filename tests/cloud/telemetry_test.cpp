#include "cloud/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/test_support.h"
#include "telemetry_recorder.h"

namespace quillet::cloud {
namespace {

using namespace std::chrono_literals;

using test::TelemetryRecorder;

const std::string kInvalid = "cloud.telemetry_event_invalid";

TEST(Telemetry, UnknownNamesAndCountsOutOfRangeAreRefusedEvenWhenSwitchedOff) {
  const struct {
    const char* event;
    std::uint64_t count;
    bool valid;
  } cases[] = {{"search_used", 3, true},          {"connector_update_checked", 1'000'000, true},
               {"Search_used", 1, false},         {"search_used ", 1, false},
               {"uploads_completed", 1, false},   {"", 1, false},
               {"upload_completed", 0, false},    {"upload_completed", 1'000'001, false}};
  for (const char* opt_out : {"", "1"}) {
    TelemetryRecorder recorder;
    TelemetryQueue queue(recorder.sender(), *opt_out != '\0');
    for (const auto& c : cases) {
      Result<bool> queued = enqueue_telemetry_event(queue, c.event, c.count);
      if (c.valid)
        EXPECT_EQ(queued.value_or(false), *opt_out == '\0') << c.event << " " << opt_out;
      else
        EXPECT_EQ(queued.ok() ? std::string("<queued>") : queued.error(), kInvalid) << c.event << " " << c.count;
    }
    EXPECT_EQ(recorder.wait_for(*opt_out == '\0' ? 2 : 0).size(), *opt_out == '\0' ? 2u : 0u);
  }
}

TEST(Telemetry, OptOutVariable) {
  const struct {
    std::optional<std::string> value;
    bool off;
  } cases[] = {{std::nullopt, false}, {"", false},      {"0", false},   {"  FALSE \t", false}, {"fAlSe", false},
               {"1", true},           {"true", true},   {" 00", true},  {"no", true},          {"\xff", true}};
  for (const auto& c : cases)
    EXPECT_EQ(telemetry_disabled(test::environment_of({{kTelemetryOptOutVariable, c.value}})), c.off)
        << c.value.value_or("<unset>");
}

TEST(Telemetry, EventsReachTheSenderInOrderWithOnlyWellFormedConnectorIds) {
  TelemetryRecorder recorder;
  // Without a sender an event is checked and dropped.
  TelemetryQueue silent;
  EXPECT_EQ(enqueue_telemetry_event(silent, "app_started", 1).value_or(true), false);
  EXPECT_EQ(enqueue_telemetry_event(silent, "app_started", 0).ok(), false);

  TelemetryQueue queue(recorder.sender());
  const std::string longest(64, 'a');
  const std::vector<std::optional<std::string>> ids = {"my-connector-2", longest, "-lead", "Upper", "under_score",
                                                       longest + "a", "", std::nullopt};
  for (const auto& id : ids) {
    std::optional<std::string_view> view;
    if (id) view = *id;
    EXPECT_TRUE(enqueue_telemetry_event(queue, "connector_used", 1, view).value_or(false));
  }
  std::vector<TelemetryEvent> sent = recorder.wait_for(ids.size());
  ASSERT_EQ(sent.size(), ids.size());
  EXPECT_EQ(sent[0], (TelemetryEvent{"connector_used", 1, "my-connector-2"}));
  EXPECT_EQ(sent[1].connector, longest);
  for (std::size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i].connector, std::nullopt) << i;

  queue.close();
  EXPECT_EQ(enqueue_telemetry_event(queue, "app_started", 1).value_or(true), false);
}

TEST(Telemetry, AFullQueueDropsWithoutWaitingUntilTheSenderTakesOne) {
  TelemetryRecorder recorder(/*hold=*/true);
  TelemetryQueue queue(recorder.sender());
  // The first event is taken at once and its post hangs, as on a dead network.
  ASSERT_TRUE(enqueue_telemetry_event(queue, "search_used", 1).value_or(false));
  ASSERT_EQ(recorder.wait_for(1).size(), 1u);
  std::size_t queued = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 2; i <= 200; ++i) queued += enqueue_telemetry_event(queue, "search_used", i).value_or(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(queued, kTelemetryQueueCapacity);

  recorder.release();
  std::vector<TelemetryEvent> sent = recorder.wait_for(1 + kTelemetryQueueCapacity);
  ASSERT_EQ(sent.size(), 1 + kTelemetryQueueCapacity);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].count, i + 1);
  EXPECT_TRUE(enqueue_telemetry_event(queue, "search_used", 7).value_or(false));
}

TEST(Telemetry, UploadCountsBecomeOneEventEachExceptZeros) {
  TelemetryRecorder recorder;
  TelemetryQueue queue(recorder.sender());
  record_upload_telemetry(queue, UploadTelemetryCounts{3, 0, 0, 2}, "agency-x");
  record_upload_telemetry(queue, UploadTelemetryCounts{0, 1, 2'000'000, 0});  // too many is simply not reported
  EXPECT_EQ(recorder.wait_for(3), (std::vector<TelemetryEvent>{{"upload_completed", 3, "agency-x"},
                                                               {"submit_failed", 2, "agency-x"},
                                                               {"upload_failed", 1, std::nullopt}}));
}

}  // namespace
}  // namespace quillet::cloud
