// A delivery run that ends while the program cannot write its profile: the real
// program is held to a file size of one byte (as a full disk holds it) just before
// its connector ends, then let go again, then started anew on the same profile.
// What the front end is told and reads at each step, as a user would see it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/delivery_program_fixture.h"
#include "delivery/delivery_jobs/delivery_job_fixture.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "support/child.h"
#include "support/file_size_limit.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEndAssetA = "5d6e7f80-1a2b-4c3d-8e4f-506172839405";
constexpr const char* kEndAssetB = "6e7f8091-2b3c-4d4e-9f50-617283940516";

// Counts its runs in the job folder and commits a; then, once the test has left a
// file "go" beside the result, writes a result in which b's upload is confirmed too
// (only the result knows it) and ends well.
constexpr const char* kHeldEndConnector = R"JS(
import { access, appendFile, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
export async function run({ runPath, runtime, emit }) {
  const job = JSON.parse(await readFile(runPath, 'utf8'));
  const folder = path.dirname(job.resultPath);
  await appendFile(path.join(folder, 'connector-runs'), 'run\n');
  const [a, b] = job.assets.map((asset) => asset.assetId);
  const remoteA = { assetId: 'SS-A-1', page: null, postcondition: 'verified' };
  await runtime.destination.commit({ assetId: a, state: 'uploaded', remote: remoteA });
  emit({ type: 'test_waiting_to_end' });
  for (;;) {
    try { await access(path.join(folder, 'go')); break; } catch { await new Promise((r) => setTimeout(r, 20)); }
  }
  await writeFile(job.resultPath, JSON.stringify({
    schema: 'quillet-destination-result', version: 2, jobId: job.jobId, destinationId: job.destinationId,
    accountId: job.accountId, operation: job.operation, state: 'uploaded', error: null,
    items: [
      { assetId: a, state: 'uploaded', errors: [], warnings: [], remote: remoteA },
      { assetId: b, state: 'uploaded', errors: [], warnings: [],
        remote: { assetId: 'SS-B-2', page: null, postcondition: 'verified' } },
    ],
  }));
}
)JS";

json::Value job_state(const json::Value& job) {
  const json::Value* state = job.find("state");
  return state ? *state : json::Value();
}

std::string payload_type(const json::Value& line) {
  const json::Value* payload = line.find("payload") ? line.find("payload")->find("payload") : nullptr;
  const json::Value* type = payload ? payload->find("type") : nullptr;
  return type && type->is_string() ? type->as_string() : std::string();
}

using DestinationRunEnd = quillet::testing::DeliveryProgramFixture;

TEST_F(DestinationRunEnd, AnEndThatCannotBeStoredIsToldKeptAndStoredOnceThereIsRoom) {
  place_connector("sstk", "shutterstock", {"upload"}, {"destination-safe-retry-v1"},
                  {{"main.mjs", kHeldEndConnector}});
  photo(kEndAssetA, "a.jpg");
  photo(kEndAssetB, "b.jpg");
  const json::Value created =
      ok_value(call("create_destination_job", std::string(R"({"request":{"assetIds":[")") + kEndAssetA + R"(",")" +
                                                  kEndAssetB + R"("],"accountId":")" +
                                                  seeded_account("shutterstock") + R"(","operation":"upload"}})"));
  ASSERT_TRUE(created.find("id"));
  const std::string job_id = created.find("id")->as_string();
  const std::string job_args = R"({"jobId":")" + job_id + R"("})";
  const fs::path folder = services().profile().destination_jobs_dir() / job_id;
  let_go_of_profile();

  quillet::testing::Child first = program();
  ASSERT_TRUE(first.started());
  first.send(R"({"id":1,"cmd":"start_destination_queue","args":{}})");
  auto next_event = [&](std::string_view type) -> std::optional<json::Value> {
    while (const std::optional<std::string> line = first.line(60s)) {
      Result<json::Value> event = json::parse_json_value(*line);
      if (event && payload_type(*event) == type) return *event;
      if (event && payload_type(*event) == "process_exit") return std::nullopt;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(next_event("test_waiting_to_end")) << "the run never got to its end";

  ASSERT_TRUE(test::limit_file_size(first.pid(), 1));
  test::write_text(folder / "go", "");
  // Told at once: which job's end is not stored, and why.
  const std::optional<json::Value> unsaved = next_event("destination_job_end_not_saved");
  ASSERT_TRUE(unsaved) << "no word of the end that was not stored";
  const json::Value& told = *unsaved->find("payload");
  EXPECT_EQ(told.find("jobId")->as_string(), job_id);
  const json::Value& what = *told.find("payload");
  EXPECT_EQ(json::write_compact(*what.find("jobId")), "\"" + job_id + "\"");
  EXPECT_EQ(json::write_compact(*what.find("state")), R"("failed")");
  ASSERT_TRUE(what.find("message") && what.find("message")->is_string()) << json::write_compact(what);
  ASSERT_TRUE(what.find("error") && what.find("error")->is_string()) << json::write_compact(what);
  // Why the end is not stored, and the error the job is to get (the disk's, as the
  // application of the result fails on it too).
  const std::string cause = what.find("message")->as_string();
  const std::string end_error = what.find("error")->as_string();
  EXPECT_NE(cause.find("disk I/O error: File too large (os error 27)"), std::string::npos) << cause;
  EXPECT_NE(end_error.find("File too large (os error 27)"), std::string::npos) << end_error;
  ASSERT_TRUE(next_event("process_exit"));

  int id = 10;
  auto call_first = [&](std::string_view cmd, const std::string& args) {
    const int call_id = ++id;
    first.send("{\"id\":" + std::to_string(call_id) + ",\"cmd\":\"" + std::string(cmd) + "\",\"args\":" + args + "}");
    Result<json::Value> reply = json::parse_json_value(first.reply_to(call_id));
    return reply ? *reply : json::Value();
  };
  // The job as the front end reads it; null when it cannot.
  auto job_now = [&] {
    const json::Value reply = call_first("get_destination_job", job_args);
    return reply.find("ok") ? *reply.find("ok") : json::Value();
  };
  auto error_text = [](const json::Value& reply) {
    return reply.find("err") ? json::write_compact(*reply.find("err")) : json::write_compact(reply);
  };
  // The runner shows the run ended and why its end is not on the job yet.
  const json::Value status = *call_first("get_automation_runner_status", "{}").find("ok");
  EXPECT_FALSE(status.find("active")->as_bool());
  EXPECT_EQ(json::write_compact(*status.find("jobId")), "\"" + job_id + "\"");
  EXPECT_EQ(status.find("state")->as_string(), "failed");
  EXPECT_EQ(json::write_compact(*status.find("message")), json::write_compact(json::Value(cause)));
  // The job still reads as its run left it, without a run: no cancel, no retry.
  EXPECT_EQ(json::write_compact(job_state(job_now())), R"("running")");
  EXPECT_EQ(error_text(call_first("cancel_destination_job", job_args)), R"("quillet:destinationJobNotQueued")");
  EXPECT_EQ(error_text(call_first("retry_destination_job", job_args)), R"("quillet:destinationRetryUnavailable")");

  // Room again: the kept end lands without a restart.
  ASSERT_TRUE(test::limit_file_size(first.pid(), RLIM_INFINITY));
  json::Value job;
  ASSERT_TRUE(test::wait_until(
      [&] {
        job = job_now();
        return json::write_compact(job_state(job)) != R"("running")";
      },
      30s));
  EXPECT_EQ(job.find("state")->as_string(), "failed") << json::write_compact(job);
  EXPECT_EQ(json::write_compact(*job.find("error")), json::write_compact(json::Value(end_error)));
  EXPECT_EQ(error_text(call_first("cancel_destination_job", job_args)), R"("quillet:destinationJobNotQueued")");
  first.close_stdin();
  EXPECT_EQ(first.wait(), 0);

  // The next start's re-apply brings the items in line with the result; the job
  // keeps its end, and its connector is not run again.
  quillet::testing::Child second = program();
  ASSERT_TRUE(second.started());
  id = 100;
  std::vector<std::string> items;
  ASSERT_TRUE(test::wait_until(
      [&] {
        Result<json::Value> reply = json::parse_json_value(second.call(++id, "get_destination_job", job_args));
        if (!reply || !reply->find("ok")) return false;
        job = *reply->find("ok");
        items.clear();
        for (const json::Value& item : job.find("items")->as_array())
          items.push_back(item.find("state")->as_string() + ":" + json::write_compact(*item.find("remoteAssetId")));
        return items == std::vector<std::string>{R"(uploaded:"SS-A-1")", R"(uploaded:"SS-B-2")"};
      },
      60s))
      << json::write_compact(job);
  EXPECT_EQ(job.find("state")->as_string(), "failed");
  EXPECT_EQ(json::write_compact(*job.find("error")), json::write_compact(json::Value(end_error)));
  second.close_stdin();
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(test::read_text(folder / "connector-runs"), "run\n");
  // Each upload is known to the catalog once, though a's receipt and the result both name it.
  db::Connection catalog = db::testing::open_db(path_);
  EXPECT_EQ(db::testing::rows_of(catalog, "SELECT asset_id || ':' || marker_name FROM asset_ims_markers ORDER BY 1"),
            (std::vector<std::string>{std::string(kEndAssetA) + ":upload", std::string(kEndAssetB) + ":upload"}));
}

}  // namespace
}  // namespace quillet
