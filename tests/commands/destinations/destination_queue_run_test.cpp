// A delivery job driven through the queue commands with the real runner: a scripted
// connector under Node commits one asset through the runner, reports the other one
// failed in its result document and ends; the job, the telemetry of its outcome and a
// retry of what it left undone, as the front end sees them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "commands/command_test_support.h"
#include "delivery/delivery_jobs/delivery_job_fixture.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "services/event_recorder.h"
#include "support/wait.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;

// Asset ids are UUIDs: the sidecar that keeps an upload's marker needs them.
constexpr const char* kAssetA = "6f1c2a9e-0d4b-4e7a-9c3f-1a2b3c4d5e6f";
constexpr const char* kAssetB = "7a2d3b0f-1e5c-4f8b-8d40-2b3c4d5e6f70";

// Uploads the run's first asset (a) and second (b): a's upload is committed through the runner before the result
// names it again; b fails at the agency after its upload started.
constexpr const char* kPartialUploadConnector = R"JS(
import { readFile, writeFile } from 'node:fs/promises';
export async function run({ runPath, runtime, emit }) {
  const job = JSON.parse(await readFile(runPath, 'utf8'));
  const [a, b] = job.assets.map((asset) => asset.assetId);
  emit({ type: 'destination_upload_started', assetId: a, uploadId: 'UP-A' });
  emit({ type: 'destination_upload_started', assetId: b, uploadId: 'UP-B' });
  const remoteA = { assetId: 'SS-A-1', page: 'https://stock.example/a', postcondition: 'verified' };
  await runtime.destination.commit({ assetId: a, state: 'uploaded', remote: remoteA });
  const result = {
    schema: 'quillet-destination-result', version: 2, jobId: job.jobId, destinationId: job.destinationId,
    accountId: job.accountId, operation: job.operation, state: 'partially_completed', error: null,
    items: [
      { assetId: a, state: 'uploaded', errors: [], warnings: [], remote: remoteA },
      { assetId: b, state: 'upload_failed', errors: ['file rejected: too small'], warnings: [], remote: null },
    ],
  };
  await writeFile(job.resultPath, JSON.stringify(result));
}
)JS";

// Holds its run until it is cancelled.
constexpr const char* kHoldingConnector = R"JS(
export async function run({ signal }) {
  await new Promise((resolve) => { const t = setTimeout(resolve, 60000);
    signal.addEventListener('abort', () => { clearTimeout(t); resolve(); }); });
}
)JS";

class DestinationQueueRun : public quillet::testing::CommandFixture<test::DeliveryJobFixture> {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    runner_events_.listen(services().events(), {std::string(runner::automation_runner::kRunnerEvent)});
  }
  // The runner's event payload types of one job, in order.
  std::vector<std::string> payload_types(const std::string& job_id) {
    std::vector<std::string> types;
    for (const json::Value& e : runner_events_.values()) {
      const json::Value* job = e.find("jobId");
      const json::Value* type = e.find("payload") ? e.find("payload")->find("type") : nullptr;
      if (job && job->is_string() && job->as_string() == job_id && type && type->is_string())
        types.push_back(type->as_string());
    }
    return types;
  }
  bool process_exited(const std::string& job_id) {
    for (const std::string& type : payload_types(job_id))
      if (type == "process_exit") return true;
    return false;
  }
  std::string create_job(const std::vector<std::string>& ids) {
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
    const json::Value job = ok_value(call(
        "create_destination_job",
        R"({"request":{"assetIds":[)" + list + R"(],"accountId":")" + seeded_account("shutterstock") +
            R"(","operation":"upload"}})"));
    return job.find("id") ? job.find("id")->as_string() : std::string();
  }
  std::string state_of(const std::string& id) { return job_view(id).find("state")->as_string(); }
  json::Value job_view(const std::string& id) { return ok_value(call("get_destination_job", R"({"jobId":")" + id + R"("})")); }

  test::EventRecorder runner_events_;
};

const json::Value* queue_run_item(const json::Value& job, const std::string& asset) {
  for (const json::Value& item : job.find("items")->as_array())
    if (item.find("assetId")->as_string() == asset) return &item;
  ADD_FAILURE() << "no item of " << asset;
  return nullptr;
}

TEST_F(DestinationQueueRun, APartialUploadIsAppliedCountedAndRetriedForWhatFailed) {
  place_connector("sstk", "shutterstock", {"upload"}, {"destination-safe-retry-v1"},
                  {{"main.mjs", kPartialUploadConnector}});
  photo(kAssetA, "a.jpg");
  photo(kAssetB, "b.jpg");
  const std::string job_id = create_job({kAssetA, kAssetB});
  ASSERT_FALSE(job_id.empty());

  const json::Value started = ok_value(call_entry("start_destination_queue"));
  ASSERT_TRUE(started.find("active") && started.find("active")->as_bool()) << json::write_compact(started);
  // Settled once the runner told the end of the process: by then the result is applied
  // and its telemetry queued.
  ASSERT_TRUE(test::wait_until([&] { return process_exited(job_id); }, 60s))
      << json::write_compact(job_view(job_id));
  const std::vector<std::string> types = payload_types(job_id);
  EXPECT_NE(std::find(types.begin(), types.end(), "destination_item_committed"), types.end())
      << "a's receipt did not go through the runner";

  const json::Value job = job_view(job_id);
  EXPECT_EQ(job.find("state")->as_string(), "partially_completed") << json::write_compact(job);
  EXPECT_TRUE(job.find("error")->is_null());
  const json::Value* a = queue_run_item(job, kAssetA);
  const json::Value* b = queue_run_item(job, kAssetB);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(json::write_compact(*a->find("state")), R"("uploaded")");
  EXPECT_EQ(json::write_compact(*a->find("remoteAssetId")), R"("SS-A-1")");
  EXPECT_EQ(json::write_compact(*a->find("remoteUploadId")), R"("UP-A")");
  EXPECT_EQ(json::write_compact(*a->find("remotePage")), R"("https://stock.example/a")");
  EXPECT_EQ(json::write_compact(*a->find("postcondition")), R"("verified")");
  EXPECT_EQ(json::write_compact(*a->find("errors")), "[]");
  EXPECT_EQ(json::write_compact(*b->find("state")), R"("upload_failed")");
  EXPECT_EQ(json::write_compact(*b->find("errors")), R"(["file rejected: too small"])");
  EXPECT_TRUE(b->find("remoteAssetId")->is_null());
  EXPECT_EQ(json::write_compact(*b->find("remoteUploadId")), R"("UP-B")");

  // One completed and one failed upload, each counted once, under the connector.
  std::vector<cloud::TelemetryEvent> uploads;
  for (const cloud::TelemetryEvent& e : telemetry_sent())
    if (e.event.starts_with("upload_")) uploads.push_back(e);
  EXPECT_EQ(uploads, (std::vector<cloud::TelemetryEvent>{{"upload_completed", 1, std::string("sstk")},
                                                         {"upload_failed", 1, std::string("sstk")}}));

  // A retry sends b alone, asking the agency first whether its upload got there.
  const json::Value again = ok_value(call("retry_destination_job", R"({"jobId":")" + job_id + R"("})"));
  ASSERT_TRUE(again.is_object());
  const std::string again_id = again.find("id")->as_string();
  EXPECT_NE(again_id, job_id);
  EXPECT_EQ(again.find("state")->as_string(), "queued");
  ASSERT_EQ(again.find("items")->as_array().size(), 1u);
  EXPECT_EQ(again.find("items")->as_array()[0].find("assetId")->as_string(), kAssetB);
  const json::Value run = *json::parse_json_value(test::read_text(again.find("runPath")->as_string()));
  const json::Array& assets = run.find("assets")->as_array();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].find("assetId")->as_string(), kAssetB);
  ASSERT_NE(assets[0].find("retryExistingOnly"), nullptr);
  EXPECT_TRUE(assets[0].find("retryExistingOnly")->as_bool());
  // The old job keeps its outcome: its result applied once more changes nothing but the time.
  json::Value old_after = job_view(job_id);
  json::Value old_before = job;
  for (json::Value* view : {&old_after, &old_before}) view->as_object().erase("updatedAtUtc");
  EXPECT_EQ(json::write_compact(old_after), json::write_compact(old_before));
}

TEST_F(DestinationQueueRun, APausedQueueStartsOnlyWhatTheUserStartsAndResumesAfterACancel) {
  place_connector("sstk", "shutterstock", {"upload"}, {}, {{"main.mjs", kHoldingConnector}});
  photo(kAssetA, "a.jpg");
  photo(kAssetB, "b.jpg");
  const std::string first = create_job({kAssetA});
  const std::string second = create_job({kAssetB});

  EXPECT_EQ(json::write_compact(ok_value(call("pause_destination_queue"))), R"({"paused":true,"queuedCount":2})");
  EXPECT_FALSE(ok_value(call_entry("start_destination_queue")).find("active")->as_bool());
  EXPECT_EQ(state_of(first), "queued");
  EXPECT_EQ(state_of(second), "queued");

  // The user's own start passes over the pause and the queue's order.
  const json::Value started = ok_value(call_entry("start_destination_job", R"({"jobId":")" + second + R"("})"));
  EXPECT_EQ(started.find("jobId")->as_string(), second);
  ASSERT_TRUE(test::wait_until([&] { return state_of(second) == "running"; }, 60s)) << state_of(second);
  EXPECT_EQ(state_of(first), "queued");

  // Its cancel ends the run; the paused queue still starts nothing after it.
  ok_value(call_entry("cancel_destination_job", R"({"jobId":")" + second + R"("})"));
  ASSERT_TRUE(test::wait_until([&] { return process_exited(second); }, 60s)) << state_of(second);
  EXPECT_EQ(state_of(second), "cancelled");
  EXPECT_EQ(state_of(first), "queued");

  ok_value(call_entry("resume_destination_queue"));
  ASSERT_TRUE(test::wait_until([&] { return state_of(first) == "running"; }, 60s)) << state_of(first);
}

}  // namespace
}  // namespace quillet
