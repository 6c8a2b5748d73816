// A delivery run cut short by the death of the program: the real program is killed
// after its connector committed one asset and left a result document, then started
// again on the same profile. What the front end then reads, and what standard error
// shows, as a user would see them.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/telemetry.h"
#include "commands/delivery_program_fixture.h"
#include "delivery/delivery_jobs/delivery_job_fixture.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCutAssetA = "8b3e4c1a-2f6d-4a9c-9e51-3c4d5e6f7081";
constexpr const char* kCutAssetB = "9c4f5d2b-3a7e-4b0d-8f62-4d5e6f708192";

// Commits the run's first asset (a); leaves a result document in which b's upload
// is confirmed too (b never committed, so only the result knows it), tells so, and
// then waits until its runner's end closes its input.
constexpr const char* kKilledRunConnector = R"JS(
import { readFile, writeFile } from 'node:fs/promises';
export async function run({ runPath, runtime, emit }) {
  const job = JSON.parse(await readFile(runPath, 'utf8'));
  const [a, b] = job.assets.map((asset) => asset.assetId);
  const remoteA = { assetId: 'SS-A-1', page: null, postcondition: 'verified' };
  await runtime.destination.commit({ assetId: a, state: 'uploaded', remote: remoteA });
  await writeFile(job.resultPath, JSON.stringify({
    schema: 'quillet-destination-result', version: 2, jobId: job.jobId, destinationId: job.destinationId,
    accountId: job.accountId, operation: job.operation, state: 'uploaded', error: null,
    items: [
      { assetId: a, state: 'uploaded', errors: [], warnings: [], remote: remoteA },
      { assetId: b, state: 'uploaded', errors: [], warnings: ['slow'],
        remote: { assetId: 'SS-B-2', page: null, postcondition: 'verified' } },
    ],
  }));
  emit({ type: 'test_result_written' });
  await new Promise((resolve) => { process.stdin.on('end', resolve); process.stdin.on('close', resolve); });
}
)JS";

using DestinationStartupRepair = quillet::testing::DeliveryProgramFixture;

TEST_F(DestinationStartupRepair, AJobCutShortIsInterruptedWithItsReceiptAndResultApplied) {
  place_connector("sstk", "shutterstock", {"upload"}, {}, {{"main.mjs", kKilledRunConnector}});
  photo(kCutAssetA, "a.jpg");
  photo(kCutAssetB, "b.jpg");
  const json::Value created =
      ok_value(call("create_destination_job", std::string(R"({"request":{"assetIds":[")") + kCutAssetA + R"(",")" +
                                                  kCutAssetB + R"("],"accountId":")" +
                                                  seeded_account("shutterstock") + R"(","operation":"upload"}})"));
  ASSERT_TRUE(created.find("id"));
  const std::string job_id = created.find("id")->as_string();
  const fs::path jobs = services().profile().destination_jobs_dir();
  const fs::path folder = jobs / job_id;
  // Something else in the jobs folder that looks like a job left half-way.
  test::write_text(jobs / "not-a-job" / "receipts" / ".pending", "1");
  let_go_of_profile();

  {
    quillet::testing::Child first = program();
    ASSERT_TRUE(first.started());
    first.send(R"({"id":1,"cmd":"start_destination_queue","args":{}})");
    bool written = false;
    while (!written) {
      const std::optional<std::string> line = first.line(60s);
      ASSERT_TRUE(line) << "the connector never got to leave its result";
      written = line->find(R"("type":"test_result_written")") != std::string::npos;
    }
    ASSERT_TRUE(fs::exists(folder / "receipts" / ".pending"));
    ::kill(first.pid(), SIGKILL);
    first.wait();
  }

  quillet::testing::Child second = program();
  ASSERT_TRUE(second.started());
  const std::string get = R"({"jobId":")" + job_id + R"("})";
  json::Value job;
  int id = 10;
  // The left result is applied by a thread of the start: wait for b's upload.
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string reply = second.call(++id, "get_destination_job", get);
        auto parsed = json::parse_json_value(reply);
        if (!parsed || !parsed->find("ok")) return false;
        job = *parsed->find("ok");
        for (const json::Value& item : job.find("items")->as_array())
          if (item.find("assetId")->as_string() == kCutAssetB) return item.find("state")->as_string() == "uploaded";
        return false;
      },
      60s))
      << json::write_compact(job);
  EXPECT_EQ(job.find("state")->as_string(), "interrupted") << json::write_compact(job);
  std::vector<std::string> items;
  for (const json::Value& item : job.find("items")->as_array())
    items.push_back(item.find("state")->as_string() + ":" +
                    json::write_compact(*item.find("remoteAssetId")) + ":" +
                    json::write_compact(*item.find("warnings")));
  // Items in the run's order: a, then b.
  EXPECT_EQ(items, (std::vector<std::string>{R"(uploaded:"SS-A-1":[])", R"(uploaded:"SS-B-2":["slow"])"}));
  EXPECT_FALSE(fs::exists(folder / "receipts" / ".pending"));
  second.close_stdin();
  EXPECT_EQ(second.wait(), 0);
  std::vector<std::string> destination_lines;
  while (const std::optional<std::string> line = second.err_line(2s))
    if (line->find("Destination") != std::string::npos) destination_lines.push_back(*line);
  EXPECT_EQ(destination_lines, std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(jobs / "not-a-job" / "receipts" / ".pending"));
  // Each upload is known to the catalog once, though a's receipt and the result both name it.
  db::Connection catalog = db::testing::open_db(path_);
  EXPECT_EQ(db::testing::rows_of(catalog, "SELECT asset_id || ':' || marker_name FROM asset_ims_markers ORDER BY 1"),
            (std::vector<std::string>{std::string(kCutAssetA) + ":upload", std::string(kCutAssetB) + ":upload"}));
}

}  // namespace
}  // namespace quillet
