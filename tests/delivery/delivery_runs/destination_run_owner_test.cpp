// A delivery job's run as the delivery side owns it, step by step as the runner
// calls it: the claim that gives way to a cancel, the rows the connector's messages
// move, and the end that applies the run's result document to the job and counts
// what it delivered.

#include "delivery/delivery_runs/destination_run_owner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/telemetry.h"
#include "cloud/telemetry_recorder.h"
#include "db/destination/destination_job_state.h"
#include "delivery/delivery_results/delivery_results_test_support.h"
#include "delivery/delivery_runs/destination_runs.h"
#include "delivery/delivery_runs/run_ends.h"
#include "services/run_keeper.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "platform/test_support.h"
#include "runner/automation_runner/runner_service.h"
#include "services/event_recorder.h"
#include "shell/service_parts.h"
#include "support/result_text.h"

namespace quillet::delivery::delivery_runs {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;
using runner::automation_runner::RunOwner;
using sidecars::quillet_sidecar::testing::kIdA;
using sidecars::quillet_sidecar::testing::kIdB;
using sidecars::quillet_sidecar::testing::kIdC;
using test::confirming_remote;
using test::kDeliveryJobId;
using test::result_item;

TEST(DestinationRunMessages, ItemStatesAndUploadIds) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> states = {
      {"destination_asset_failed", "failed"},
      {"destination_asset_submitted", "submitted"},
      {"destination_upload_present", "upload_present"},
      {"destination_upload_started", "uploading"},
      {"destination_api_upload_started", "uploading"},
      {"destination_metadata_saved", "metadata_saved"},
      {"destination_remote_asset_wait", "waiting_remote"},
      {"destination_remote_asset_resolved", "remote_resolved"},
      {"destination_transfer_progress", std::nullopt},
      {"destination_item_committed", std::nullopt},
      {"Destination_asset_failed", std::nullopt},
  };
  for (const auto& [type, state] : states) EXPECT_EQ(item_state_for_event(type), state) << type;

  const std::string hundred(100, 'u');
  const std::vector<std::pair<json::Value, std::optional<std::string>>> uploads = {
      {json::Object{{"uploadId", hundred}}, hundred},
      {json::Object{{"uploadId", hundred + "u"}}, std::nullopt},
      {json::Object{{"uploadId", ""}}, std::nullopt},
      {json::Object{{"uploadId", 7}}, std::nullopt},
      {json::Object{}, std::nullopt},
      {json::Value("uploadId"), std::nullopt},
  };
  for (const auto& [message, id] : uploads) EXPECT_EQ(event_upload_id(message), id) << json::write_compact(message);
}

class DestinationRunOwnerTest : public test::DeliveryResultsFixture {
 protected:
  test::ScopedEnv telemetry_on_{cloud::kTelemetryOptOutVariable, std::nullopt};
  test::TelemetryRecorder telemetry_;
  ServiceOptions service_options() override {
    return ServiceOptions{.parts = shell::program_parts({.telemetry_sender = telemetry_.sender()})};
  }

  // The job with its run folder, as a created job has it.
  models::DestinationJob run_job(const std::string& operation, const std::string& state,
                                 const std::vector<std::pair<std::string, std::string>>& items) {
    store_job(operation, state, items);
    ok(db::set_destination_job_paths(pool(), kDeliveryJobId, run_path().string(), result_path().string(),
                                     (dir_ / "run" / "diag").string()));
    test::write_text(run_path(), R"({"assets":[]})");
    return stored_job();
  }
  fs::path run_path() { return dir_ / "run" / "run.json"; }
  fs::path result_path() { return dir_ / "run" / "result.json"; }
  std::shared_ptr<RunOwner> owner(std::optional<std::string> claim_from) {
    return destination_run_owner(services(), kDeliveryJobId, std::move(claim_from), run_path());
  }
  void write_result(const models::DestinationJob& j, const std::string& state, std::vector<models::ResultItem> items) {
    test::write_text(result_path(),
                     json::to_json(models::ResultDocument{"quillet-destination-result", 2, j.id, j.destination_id,
                                                          j.account_id, j.operation, state, std::nullopt,
                                                          std::move(items)}));
  }
  std::string row() {
    const models::DestinationJob j = stored_job();
    return j.state + "|" + j.error.value_or("<null>");
  }
  static AutomationRunnerStatus ended(std::string state,
                                                                 std::optional<std::string> message = std::nullopt) {
    AutomationRunnerStatus s;
    s.state = std::move(state);
    s.message = std::move(message);
    return s;
  }
  // The usage events queued since the test began, in order.
  std::vector<cloud::TelemetryEvent> telemetry_sent() {
    const cloud::TelemetryEvent marker{"search_used", 424242, std::nullopt};
    static_cast<void>(
        cloud::enqueue_telemetry_event(services().part<cloud::TelemetryQueue>(), marker.event, marker.count));
    return telemetry_.wait_until(marker);
  }
};

TEST_F(DestinationRunOwnerTest, TheClaimGivesWayToACancelAndLetsGoOfTheLastResult) {
  run_job("upload", "failed", {{kIdA, "queued"}});
  test::write_text(result_path(), R"({"left":"by the last run"})");

  // The job was checked as queued, but is failed now: the claim gives way.
  EXPECT_EQ(test::error_of(owner(std::string("queued"))->claim()),
            "quillet:destinationJobNotRunnable|job state changed");
  EXPECT_EQ(row(), "failed|<null>");
  EXPECT_TRUE(fs::exists(result_path()));

  const std::shared_ptr<RunOwner> run = owner(std::string("failed"));
  ASSERT_TRUE(run->claim().ok());
  EXPECT_EQ(row(), "starting|<null>");
  EXPECT_FALSE(fs::exists(result_path()));
  ASSERT_TRUE(run->mark_running().ok());
  EXPECT_EQ(row(), "running|<null>");
  run->cancelling();
  EXPECT_EQ(row(), "cancelling|<null>");
  // A cancel that reaches a run already at its end leaves the end.
  ok(db::set_destination_job_state(pool(), kDeliveryJobId, "uploaded", std::nullopt));
  run->cancelling();
  EXPECT_EQ(row(), "uploaded|<null>");
  // Without a state to claim from, whatever the job's state.
  ASSERT_TRUE(owner(std::nullopt)->claim().ok());
  EXPECT_EQ(row(), "starting|<null>");
}

// The end of a run that claimed success: the job takes its result's state and
// items, an item that failed is told to the runner, and only what the run added at
// the agency is counted (A was uploaded there before the run).
TEST_F(DestinationRunOwnerTest, TheEndAppliesTheResultAndCountsWhatTheRunAdded) {
  const models::DestinationJob j =
      run_job("upload", "queued", {{kIdA, "queued"}, {kIdB, "queued"}, {kIdC, "queued"}});
  ok(db::record_asset_marker(pool(), kIdA, "upload", {models::MarkerEntry{"shutterstock", {}, {}}}, std::nullopt));
  const std::shared_ptr<RunOwner> run = owner(std::string("queued"));
  ASSERT_TRUE(run->claim().ok());
  ASSERT_TRUE(run->mark_running().ok());
  write_result(j, "partially_completed",
               {result_item(kIdA, "uploaded", confirming_remote()), result_item(kIdB, "uploaded", confirming_remote()),
                result_item(kIdC, "upload_failed")});

  AutomationRunnerStatus status = ended("result_pending");
  EXPECT_TRUE(run->finish(status));
  EXPECT_EQ(status.state, "partially_completed");
  EXPECT_EQ(status.message, std::nullopt);
  EXPECT_EQ(row(), "partially_completed|<null>");
  EXPECT_EQ(item_of(stored_job(), kIdB).state, "uploaded");
  EXPECT_EQ(telemetry_sent(), (std::vector<cloud::TelemetryEvent>{{"upload_completed", 1, "host-transfer--p"},
                                                                  {"upload_failed", 1, "host-transfer--p"}}));
}

// Only a run that claimed success is failed by a missing result; a failed run keeps
// its own error, and a cancelled one its state, though the items it delivered go
// onto the job.
TEST_F(DestinationRunOwnerTest, AMissingResultFailsOnlyARunThatClaimedSuccess) {
  const models::DestinationJob j = run_job("upload", "queued", {{kIdA, "queued"}, {kIdB, "queued"}});
  const std::shared_ptr<RunOwner> run = owner(std::string("queued"));
  ASSERT_TRUE(run->claim().ok());

  AutomationRunnerStatus status = ended("result_pending");
  EXPECT_FALSE(run->finish(status));
  EXPECT_EQ(status.state, "failed");
  ASSERT_TRUE(status.message);
  EXPECT_TRUE(status.message->starts_with("quillet:destinationResultRead|No such file or directory"))
      << *status.message;
  EXPECT_EQ(row(), "failed|" + *status.message);

  status = ended("failed", "Login expired");
  EXPECT_FALSE(run->finish(status));
  EXPECT_EQ(status.state, "failed");
  EXPECT_EQ(status.message, std::optional<std::string>("Login expired"));
  EXPECT_EQ(row(), "failed|Login expired");

  write_result(j, "failed", {result_item(kIdA, "failed"), result_item(kIdB, "uploaded", confirming_remote())});
  status = ended("cancelled");
  run->finish(status);
  EXPECT_EQ(status.state, "cancelled");
  EXPECT_EQ(row(), "cancelled|<null>");
  EXPECT_EQ(item_of(stored_job(), kIdB).state, "uploaded");
}

// A write of a run's end that the disk refuses, or of what follows it (its
// result's application), is kept and told at once with the state the job is to
// read, and lands once writes go through again (here before the next queue pass),
// with the result applied then; a job that has moved on since keeps its row. Either
// way the front end hears of it on the same channel.
TEST_F(DestinationRunOwnerTest, AnEndThatCannotBeStoredIsKeptToldAndLandsLater) {
  constexpr const char* kFull = "database or disk is full";
  constexpr const char* kResultRead = "quillet:destinationResultRead|";
  using runner::automation_runner::AutomationRunnerService;
  AutomationRunnerService& runner = services().part<AutomationRunnerService>();
  test::EventRecorder events(services().events(), {std::string(runner::automation_runner::kRunnerEvent)});
  db::testing::exec_ok(db_, "CREATE TABLE refused_states(state TEXT)");
  db::testing::exec_ok(db_, std::string("CREATE TRIGGER refuse_state BEFORE UPDATE OF state ON destination_jobs "
                                        "WHEN NEW.state IN (SELECT state FROM refused_states) "
                                        "BEGIN SELECT RAISE(ABORT, '") +
                                kFull + "'); END");
  enum class Left { nothing, both_uploaded, a_failed_b_uploaded };
  struct Case {
    std::string name;
    std::string end;
    std::optional<std::string> message;
    Left result;
    std::vector<std::string> refused;
    bool moved_on;
    std::string kept_row;  // while refused
    std::string told_state;
    std::optional<std::string> told_error;  // the job's error to be; kResultRead: its prefix
    std::string item_b;                     // once landed
  };
  const std::vector<Case> cases = {
      {"claimed success, nothing stored, delivered", "result_pending", std::nullopt, Left::both_uploaded,
       {"result_pending", "uploaded"}, false, "running|<null>", "uploaded", std::nullopt, "uploaded"},
      {"claimed success, the result's state refused", "result_pending", std::nullopt, Left::both_uploaded,
       {"uploaded"}, false, "result_pending|<null>", "uploaded", std::nullopt, "uploaded"},
      // The missing result fails the job, by the result's error, not the disk's.
      {"claimed success without a result, nothing stored", "result_pending", std::nullopt, Left::nothing,
       {"result_pending", "failed"}, false, "running|<null>", "failed", kResultRead, "queued"},
      {"claimed success without a result, the failure refused", "result_pending", std::nullopt, Left::nothing,
       {"failed"}, false, "result_pending|<null>", "failed", kResultRead, "queued"},
      {"cancelled", "cancelled", std::nullopt, Left::a_failed_b_uploaded, {"cancelled"}, false, "running|<null>",
       "cancelled", std::nullopt, "uploaded"},
      // Interrupted meanwhile, as a restored backup does: that stays.
      {"failed, moved on", "failed", "Login expired", Left::a_failed_b_uploaded, {"failed"}, true, "running|<null>",
       "failed", "Login expired", "queued"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::testing::exec_ok(db_, "DELETE FROM refused_states; DELETE FROM destination_job_items; "
                              "DELETE FROM destination_jobs; DELETE FROM asset_ims_markers");
    const models::DestinationJob j = run_job("upload", "queued", {{kIdA, "queued"}, {kIdB, "queued"}});
    const std::shared_ptr<RunOwner> run = owner(std::string("queued"));
    ASSERT_TRUE(run->claim().ok());
    ASSERT_TRUE(run->mark_running().ok());
    if (c.result == Left::both_uploaded)
      write_result(j, "uploaded",
                   {result_item(kIdA, "uploaded", confirming_remote()), result_item(kIdB, "uploaded", confirming_remote())});
    if (c.result == Left::a_failed_b_uploaded)
      write_result(j, "failed", {result_item(kIdA, "failed"), result_item(kIdB, "uploaded", confirming_remote())});
    for (const std::string& state : c.refused)
      db::testing::exec_ok(db_, "INSERT INTO refused_states VALUES ('" + state + "')");
    const std::size_t events_before = events.size();

    AutomationRunnerStatus status = ended(c.end, c.message);
    status.job_id = kDeliveryJobId;
    EXPECT_FALSE(run->finish(status));
    EXPECT_EQ(status.state, c.told_state);
    EXPECT_EQ(status.message, std::optional<std::string>(kFull));
    EXPECT_EQ(row(), c.kept_row);
    ASSERT_EQ(events.size(), events_before + 1);
    const json::Value told = *events.values().back().find("payload");
    ASSERT_TRUE(told.find("error"));
    const std::optional<std::string> told_error =
        told.find("error")->is_null() ? std::nullopt : std::optional<std::string>(told.find("error")->as_string());
    EXPECT_EQ(json::write_compact(told),
              json::write_compact(json::Object{{"type", json::Value("destination_job_end_not_saved")},
                                               {"jobId", json::Value(kDeliveryJobId)},
                                               {"state", json::Value(c.told_state)},
                                               {"error", told_error ? json::Value(*told_error) : json::Value()},
                                               {"message", json::Value(kFull)}}));
    ASSERT_EQ(told_error.has_value(), c.told_error.has_value());
    if (told_error) {
      EXPECT_TRUE(told_error->starts_with(*c.told_error)) << *told_error;
    }

    // Still refused: still kept, and nothing more is told.
    services().run_keeper().settle();
    EXPECT_EQ(row(), c.kept_row);
    EXPECT_EQ(events.size(), events_before + 1);
    if (c.moved_on) ok(db::set_destination_job_state(pool(), kDeliveryJobId, "interrupted", std::nullopt));
    db::testing::exec_ok(db_, "DELETE FROM refused_states");
    {
      auto guard = runner.cell().lock.lock();
      runner.cell().state.last_status = status;
    }
    ASSERT_TRUE(start_next_destination_job(runner).ok());
    const std::string landed_row = c.moved_on ? "interrupted|<null>" : c.told_state + "|" + told_error.value_or("<null>");
    EXPECT_EQ(row(), landed_row);
    // The landing (or the drop) is told with what the row reads now.
    ASSERT_EQ(events.size(), events_before + 2);
    EXPECT_EQ(json::write_compact(*events.values().back().find("payload")),
              json::write_compact(json::Object{{"type", json::Value("destination_job_end_saved")},
                                               {"jobId", json::Value(kDeliveryJobId)},
                                               {"state", json::Value(c.moved_on ? "interrupted" : c.told_state)}}));
    // The status tells the job's error once its end has landed.
    EXPECT_EQ(ok(runner::automation_runner::runner_status_snapshot(runner)).message,
              c.moved_on ? std::optional<std::string>(kFull) : told_error);
    EXPECT_EQ(item_of(stored_job(), kIdB).state, c.item_b);
    // Each delivered asset is marked once, though the application was tried again.
    EXPECT_EQ(markers_of(kIdB).size(), c.item_b == "uploaded" ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quillet::delivery::delivery_runs
