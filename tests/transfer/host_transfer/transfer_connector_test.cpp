/*
 * Tests how a connector id is taken apart and resolved, and the worker script kept beside the
 * profile. The plain fixture works with ids, versions and the script file on disk; a second hands
 * the script to Node with a stub context and compares the result document it writes. A third
 * records the file operations, so the exact steps of a write can be compared.
 */
#include "transfer/host_transfer/transfer_connector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/repository/repository_test_support.h"
#include "support/missing_tool.h"
#include "support/recording_file_io.h"
#include "support/temp_dir.h"

namespace quillet::transfer::host_transfer {
namespace {

using db::testing::ok;

// The part after the prefix may be 1 to 128 characters long: 128 is accepted whole, while 0 and
// 129 give nullopt. The prefix is matched with its case, and a space in the profile part is
// refused though dots, underscores and dashes pass.
TEST(TransferConnectorId, PrefixAndProfilePart) {
  EXPECT_EQ(parse_host_transfer_connector_id("host-transfer--My.Profile_1-x"), "My.Profile_1-x");
  EXPECT_EQ(parse_host_transfer_connector_id("host-transfer--" + std::string(128, 'a')), std::string(128, 'a'));
  for (const std::string& bad : std::vector<std::string>{"host-transfer--", "host-transfer--" + std::string(129, 'a'), "Host-transfer--p",
                                "host-transfer--p q", "other--p"})
    EXPECT_EQ(parse_host_transfer_connector_id(bad), std::nullopt) << bad;
}

class TransferConnectorTest : public db::testing::RepositoryFixture {};

// The first two checks pin the order of the tests inside the resolver: the same bad id gives the
// version error with 1.0.1 and the id error with 1.0.0, so the version is judged first. The third
// id is well formed but names no saved profile.
TEST_F(TransferConnectorTest, ResolveChecksVersionIdProfileAndRefreshesTheScript) {
  const ProfileLayout& profile = services().profile();
  auto error = [&](std::string_view id, std::string_view version) {
    auto r = resolve_host_transfer_connector(pool(), services().file_io(), profile, id, version);
    return r.ok() ? std::string("<ok>") : r.error();
  };
  EXPECT_EQ(error("nonsense", "1.0.1"), "quillet:destinationJobNotRunnable");
  EXPECT_EQ(error("nonsense", "1.0.0"), "quillet:destinationConnectorWrongKind");
  EXPECT_EQ(error("host-transfer--Unknown", "1.0.0"), "quillet:automationHostTransferInvalid");

  const std::filesystem::path script = ok(ensure_host_transfer_worker_script(services().file_io(), profile));
  EXPECT_EQ(script, profile.automation_runtime_dir() / "host-transfer-worker-v1.mjs");
  EXPECT_EQ(test::read_text(script), kWorkerScript);
  const auto written = std::filesystem::last_write_time(script);
  ok(ensure_host_transfer_worker_script(services().file_io(), profile));
  EXPECT_EQ(std::filesystem::last_write_time(script), written);  // identical: left alone
  test::write_text(script, "// edited");
  ok(ensure_host_transfer_worker_script(services().file_io(), profile));
  EXPECT_EQ(test::read_text(script), kWorkerScript);
}

// Runs the worker script under Node with a stub context (see the driver below) and
// returns the result document it wrote.
class WorkerScriptUnderNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("node --version >/dev/null 2>&1") != 0) QUILLET_SKIP_MISSING("node is not installed");
    test::write_text(dir_.path() / "host-transfer-worker-v1.mjs", std::string(kWorkerScript));
    // In the abort scenario the flag is raised inside the first upload, which still returns its
    // result, so a1 counts as uploaded and only a2 and a3 are left to cancel. In the commit
    // scenario only a2's commit throws, with 600 characters. a2 also carries a transfer block,
    // whose remoteFilename must win over the name in its main path.
    test::write_text(dir_.path() / "driver.mjs", R"JS(
import { writeFileSync } from "node:fs";
const [, , scriptPath, runPath, scenario] = process.argv;
const { run } = await import(scriptPath);
const resultPath = runPath + ".result.json";
writeFileSync(runPath, JSON.stringify({
  schema: "quillet-destination-run", version: 2, operation: "upload", jobId: "j", destinationId: "d",
  accountId: "acc", resultPath,
  assets: [
    { assetId: "a1", files: { main: { path: "/photos/one.jpg" } } },
    { assetId: "a2", transfer: { localPath: "/tmp/two.jpg", remoteFilename: "renamed.jpg" },
      files: { main: { path: "/photos/two.jpg" } } },
    { assetId: "a3", files: { main: { path: "/photos/three.jpg" } } },
  ],
}));
const signal = { aborted: false };
const context = {
  mode: "destination_run", runPath, connectorId: "host-transfer--prof", signal,
  emit: async () => {},
  runtime: {
    transfer: {
      parallelUploads: 1,
      upload: async (request) => {
        if (scenario === "abort") signal.aborted = true;
        if (request.profileId !== "prof") throw new Error("wrong profile");
        return { remotePath: "in/" + request.remotePath, bytes: 1 };
      },
    },
    destination: {
      commit: async (item) => { if (scenario === "commit" && item.assetId === "a2") throw new Error("x".repeat(600)); },
    },
  },
};
await run(context);
)JS");
  }
  // The scenario names the run file as well as the driver's behaviour, so each run leaves its own
  // result. The exit status is checked with EXPECT because gtest's ASSERT macros cannot stand in a
  // function that returns a value.
  std::string result_for(const std::string& scenario) {
    const std::filesystem::path run = dir_.path() / (scenario + ".run.json");
    const std::string command = "node " + (dir_.path() / "driver.mjs").string() + " " +
                                (dir_.path() / "host-transfer-worker-v1.mjs").string() + " " + run.string() + " " +
                                scenario;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return test::read_text(run.string() + ".result.json");
  }
  test::TempDir dir_;
};

// errors is pasted in as JSON text, so a caller passes a whole array with its quotes, not a bare
// message.
std::string uploaded(const std::string& id, const std::string& page, const std::string& errors = "[]") {
  return R"({"assetId":")" + id + R"(","state":"uploaded","remote":{"page":")" + page +
         R"(","postcondition":"host_transfer_uploaded"},"errors":)" + errors + R"(,"warnings":[]})";
}

// The document without its indentation, for comparison.
std::string compact(std::string text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only blanks and newlines outside strings are dropped: "a b": 1 becomes "a b":1. An escaped
    // quote does not end a string, and the i == 0 test keeps text[i - 1] from reading before the
    // start.
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) in_string = !in_string;
    if (!in_string && (c == ' ' || c == '\n')) continue;
    out += c;
  }
  return out;
}

TEST_F(WorkerScriptUnderNode, SuccessFailedCommitAndAbort) {
  const std::string head =
      R"({"schema":"quillet-destination-result","version":2,"jobId":"j","destinationId":"d","accountId":"acc",)"
      R"("operation":"upload",)";
  EXPECT_EQ(compact(result_for("success")),
            head + R"("state":"uploaded","error":null,"items":[)" + uploaded("a1", "in/one.jpg") + "," +
                uploaded("a2", "in/renamed.jpg") + "," + uploaded("a3", "in/three.jpg") + "]}");
  // A commit that throws does not undo the upload: a2 stays uploaded and the batch keeps a null
  // error, with the message listed only under the item, cut from 600 characters to 500.
  EXPECT_EQ(compact(result_for("commit")),
            head + R"("state":"uploaded","error":null,"items":[)" + uploaded("a1", "in/one.jpg") + "," +
                uploaded("a2", "in/renamed.jpg", "[\"" + std::string(500, 'x') + "\"]") + "," +
                uploaded("a3", "in/three.jpg") + "]}");
  const std::string cancelled = R"(,"state":"cancelled","errors":["connector_cancelled"],"warnings":[]})";
  EXPECT_EQ(compact(result_for("abort")),
            head + R"("state":"partially_completed","error":"host_transfer_batch_incomplete","items":[)" +
                uploaded("a1", "in/one.jpg") + R"(,{"assetId":"a2")" + cancelled + R"(,{"assetId":"a3")" +
                cancelled + "]}");
}

// The worker script is written through the context's seam, replaced whole; a script
// that is already current takes no write.
class TransferConnectorSeamTest : public db::testing::RecordingSeam<TransferConnectorTest> {
 protected:
};

TEST_F(TransferConnectorSeamTest, TheWorkerScriptIsWrittenThroughTheContextsSeam) {
  const std::filesystem::path folder = services().profile().automation_runtime_dir();
  constexpr Durability kReplace = Durability::replace;
  io_->clear();
  const std::filesystem::path script = ok(ensure_host_transfer_worker_script(services().file_io(), services().profile()));
  std::vector<test::FileStep> steps = io_->steps();
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[1].path.parent_path(), folder);
  EXPECT_EQ(steps[1].path.extension(), ".tmp");
  // The temp file's name is taken from the recorded steps and not predicted; what is fixed is that
  // it lies in the script's own folder, which keeps the rename within one folder.
  const std::filesystem::path temp = steps[1].path;
  // The bytes are flushed before the rename gives them the script's name, and the folder after it,
  // so that a crash leaves the old script or the whole new one.
  EXPECT_EQ(steps, (std::vector<test::FileStep>{{"create_folders", folder, kReplace},
                                                {"write", temp, kReplace},
                                                {"flush_file", temp, kReplace},
                                                {"rename", script, kReplace},
                                                {"flush_folder", folder, kReplace}}));
  io_->clear();
  ok(ensure_host_transfer_worker_script(services().file_io(), services().profile()));
  // The folder is still ensured when the content matches, but nothing after that step happens.
  EXPECT_EQ(io_->steps(), (std::vector<test::FileStep>{{"create_folders", folder, kReplace}}));
}

}  // namespace
}  // namespace quillet::transfer::host_transfer
