// The automation runner as the front end drives it: the real program over its
// standard streams, a connector package installed through the bridge, a prepared
// metadata job run by real Node from start to its validated results.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "connectors/package_fixture.h"
#include "db/db_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "profile/data_root.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;

constexpr const char* kPreparedJob = "5f0c2b1a-8d3e-4f6a-9b7c-1e2d3c4b5a69";
constexpr const char* kPreparedToken = "QL-AI-0123456789abcdef0123456789abcdef";

// Waits for the release file the test writes, so that the run is still going
// while the test tries a second start; then answers every token of job.json.
constexpr const char* kWaitingConnector = R"JS(import { readFile, writeFile, access } from 'node:fs/promises';
import { dirname, join } from 'node:path';
export async function run(context) {
  const job = JSON.parse(await readFile(context.jobPath, 'utf8'));
  context.emit({ type: 'log', message: 'waiting for release' });
  for (;;) {
    try { await access(job.releasePath); break; } catch { await new Promise((r) => setTimeout(r, 20)); }
  }
  const rows = job.tokens.map((t) => [t, 'Sunset over the sea', 'Red sky', ['sun', 'sea']]);
  const line = JSON.stringify({ type: 'gemini_response', response: JSON.stringify({ rows }) });
  await writeFile(join(dirname(context.jobPath), 'result.ndjson'), line + '\n');
  context.emit({ type: 'log', message: 'answer written' });
}
)JS";

Child start_runner_program(const fs::path& profile) {
  return Child(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}, {"QUILLET_DISABLE_TELEMETRY", "1"}});
}

// The member at `path` (keys separated by '.') of a JSON line, compact; "" when absent.
std::string json_member(const std::string& line, std::initializer_list<std::string_view> path) {
  auto parsed = json::parse_json_value(line);
  if (!parsed.ok()) return "";
  const json::Value* at = &*parsed;
  for (std::string_view key : path) {
    at = at->find(key);
    if (!at) return "";
  }
  return at->is_string() ? at->as_string() : json::write_compact(*at);
}

class RunnerCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first start makes the profile and its catalog.
    Child first = start_runner_program(profile_);
    ASSERT_TRUE(first.started());
    first.close_stdin();
    ASSERT_EQ(first.wait(), 0);
  }
  // A job of the connector (the fixture's by default), prepared: one item with its
  // proxy, job.json.
  void prepare_job(const std::string& connector_id = "fixture") {
    const ProfileLayout layout(profile_);
    const fs::path proxy = layout.automation_proxies_dir() / "a1.jpg";
    test::write_text(proxy, "jpeg");
    const fs::path job_dir = layout.automation_inputs_dir() / kPreparedJob;
    test::write_text(job_dir / "job.json",
                     fmt::format(R"({{"releasePath":{},"tokens":["{}"]}})",
                                 json::write_compact(json::Value(release_.string())), kPreparedToken));
    db::Connection c = db::testing::open_db(layout.catalog_path());
    db::testing::add_asset(c, "a1");
    db::testing::exec_ok(
        c, fmt::format("INSERT INTO automation_jobs(id,kind,connector_id,connector_version,state,batch_size,"
                       "created_at_utc,updated_at_utc) VALUES('{0}','metadata','{3}','1.0.0','ready',1,"
                       "'2025-01-01T00:00:00+00:00','2025-01-01T00:00:00+00:00');"
                       "INSERT INTO automation_job_items(id,job_id,asset_id,file_name,asset_type,state,"
                       "identity_token,proxy_path,created_at_utc,updated_at_utc) VALUES('i1','{0}','a1','a1.jpg',1,"
                       "'ready','{1}','{2}','2025-01-01T00:00:00+00:00','2025-01-01T00:00:00+00:00')",
                       kPreparedJob, kPreparedToken, proxy.string(), connector_id));
  }

  TempDir dir_;
  fs::path profile_ = dir_.path() / "profile";
  fs::path release_ = dir_.path() / "release";
};

TEST_F(RunnerCommandsTest, PreparedJobRunsToValidatedResults) {
  prepare_job();
  const fs::path package = dir_.path() / "fixture.zip";
  connectors::test::write_package(package, "fixture", "1.0.0", {{"main.mjs", kWaitingConnector}});

  Child q = start_runner_program(profile_);
  ASSERT_TRUE(q.started());
  // Runner events: the inner payload of each, in order.
  std::vector<std::string> payloads;
  auto collect = [&](const std::string& line) {
    if (json_member(line, {"event"}) == "automation-runner-event") {
      EXPECT_EQ(json_member(line, {"payload", "jobId"}), kPreparedJob) << line;
      payloads.push_back(json_member(line, {"payload", "payload"}));
    }
  };
  auto types = [&] {
    std::vector<std::string> out;
    for (const std::string& p : payloads) out.push_back(json_member(p, {"type"}));
    return out;
  };

  q.send(fmt::format(R"({{"id":1,"cmd":"install_automation_connector","args":{{"request":{{"packagePath":{}}}}}}})",
                     json::write_compact(json::Value(package.string()))));
  const std::string installed = q.reply_to(1, collect);
  ASSERT_NE(json_member(installed, {"ok"}), "") << installed;

  q.send(fmt::format(R"({{"id":2,"cmd":"start_automation_job","args":{{"jobId":"{}"}}}})", kPreparedJob));
  const std::string started = q.reply_to(2, collect);
  ASSERT_EQ(json_member(started, {"ok", "active"}), "true") << started;
  EXPECT_EQ(json_member(started, {"ok", "mode"}), "job");

  // Meanwhile: the runner takes one job at a time, and a browser profile is not
  // emptied under a running connector.
  q.send(fmt::format(R"({{"id":3,"cmd":"start_automation_job","args":{{"jobId":"{}"}}}})", kPreparedJob));
  EXPECT_EQ(q.reply_to(3, collect), R"({"id":3,"err":"quillet:automationAlreadyRunning"})");
  q.send(R"({"id":4,"cmd":"reset_automation_connector_profile","args":{"connectorId":"other"}})");
  EXPECT_EQ(q.reply_to(4, collect), R"({"id":4,"err":"quillet:browserProfileSessionActive"})");

  // Once the connector is waiting, let it answer, and read up to the exit.
  q.send(R"({"id":5,"cmd":"get_automation_runner_status","args":{}})");
  EXPECT_EQ(json_member(q.reply_to(5, collect), {"ok", "active"}), "true");
  test::write_text(release_, "");
  auto ended = [&] {
    const std::vector<std::string> t = types();
    return std::find(t.begin(), t.end(), "process_exit") != t.end();
  };
  while (!ended()) {
    auto line = q.line(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "no process_exit; events: " << fmt::format("{}", fmt::join(types(), ","));
    collect(*line);
  }
  const std::vector<std::string> seen = types();
  ASSERT_FALSE(seen.empty());
  for (const char* type : {"process_started", "runner_ready", "log", "connector_done"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), type), seen.end()) << type;
  EXPECT_EQ(payloads.back(), R"({"type":"process_exit","cancelled":false,"success":true,"code":0,"message":null})");

  q.send(fmt::format(R"({{"id":6,"cmd":"get_automation_job","args":{{"jobId":"{}"}}}})", kPreparedJob));
  const std::string job = q.reply_to(6, collect);
  EXPECT_EQ(json_member(job, {"ok", "state"}), "validated") << job;
  EXPECT_NE(json_member(job, {"ok", "items"}).find(R"("result":{"filename":")" + std::string(kPreparedToken) +
                                              R"(","title":"Sunset over the sea")"),
            std::string::npos)
      << job;
  q.send(R"({"id":7,"cmd":"get_automation_runner_status","args":{}})");
  const std::string idle = q.reply_to(7, collect);
  EXPECT_EQ(json_member(idle, {"ok", "active"}), "false") << idle;
  EXPECT_EQ(json_member(idle, {"ok", "state"}), "validated") << idle;

  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// Prints the automation API key it was handed on both streams: in a log line, at
// the end of a line longer than the runner keeps of a message, on standard error,
// and in the error it fails with.
constexpr const char* kKeyPrintingConnector = R"JS(export async function run(context) {
  const key = process.env.QUILLET_GEMINI_API_KEY;
  context.emit({ type: 'log', message: `key ${key} in use` });
  context.emit({ type: 'log', message: 'x'.repeat(990) + key });
  process.stderr.write(`stderr says ${key}\n`);
  throw new Error(`refused ${key}`);
}
)JS";

TEST_F(RunnerCommandsTest, TheAutomationKeyAConnectorPrintsIsRedactedInEventsAndTheJobError) {
  const std::string key = "QK7zW9pLm3Xv2Rt8Ny5Bq1Hs";
  // Shorter pieces of the key would be as good as a leak.
  const std::string key_start = key.substr(0, 4);
  prepare_job("gemini-api");
  const fs::path package = dir_.path() / "gemini-api.zip";
  connectors::test::write_package(package, "gemini-api", "1.0.0", {{"main.mjs", kKeyPrintingConnector}});

  Child q = start_runner_program(profile_);
  ASSERT_TRUE(q.started());
  std::vector<std::string> messages;
  bool exited = false;
  auto collect = [&](const std::string& line) {
    if (json_member(line, {"event"}) != "automation-runner-event") return;
    EXPECT_EQ(line.find(key_start), std::string::npos) << line;
    const std::string payload = json_member(line, {"payload", "payload"});
    if (json_member(payload, {"type"}) == "process_exit") exited = true;
    if (const std::string message = json_member(payload, {"message"}); !message.empty() && message != "null")
      messages.push_back(message);
  };

  q.send(fmt::format(R"({{"id":1,"cmd":"install_automation_connector","args":{{"request":{{"packagePath":{}}}}}}})",
                     json::write_compact(json::Value(package.string()))));
  const std::string installed = q.reply_to(1, collect);
  ASSERT_NE(json_member(installed, {"ok"}), "") << installed;
  q.send(fmt::format(R"({{"id":2,"cmd":"save_automation_api_key","args":{{"apiKey":"{}"}}}})", key));
  ASSERT_EQ(q.reply_to(2, collect), R"({"id":2,"ok":{"configured":true}})");

  q.send(fmt::format(R"({{"id":3,"cmd":"start_automation_job","args":{{"jobId":"{}"}}}})", kPreparedJob));
  const std::string started = q.reply_to(3, collect);
  ASSERT_EQ(json_member(started, {"ok", "active"}), "true") << started;
  while (!exited) {
    auto line = q.line(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "no process_exit; messages: " << fmt::format("{}", fmt::join(messages, " | "));
    collect(*line);
  }
  for (const std::string& expected : {std::string("key [redacted] in use"), std::string(990, 'x') + "[redacted]",
                                     std::string("stderr says [redacted]"), std::string("Error: refused [redacted]")})
    EXPECT_TRUE(std::find(messages.begin(), messages.end(), expected) != messages.end())
        << "missing: " << expected << "\nmessages: " << fmt::format("{}", fmt::join(messages, " | "));

  q.send(fmt::format(R"({{"id":4,"cmd":"get_automation_job","args":{{"jobId":"{}"}}}})", kPreparedJob));
  const std::string job = q.reply_to(4, collect);
  EXPECT_EQ(json_member(job, {"ok", "state"}), "failed") << job;
  const std::string error = json_member(job, {"ok", "error"});
  EXPECT_NE(error.find("[redacted]"), std::string::npos) << job;
  EXPECT_EQ(job.find(key_start), std::string::npos) << job;

  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

TEST_F(RunnerCommandsTest, IdleRunnerAnswers) {
  Child q = start_runner_program(profile_);
  ASSERT_TRUE(q.started());
  const std::string status =
      R"({"active":false,"mode":null,"jobId":null,"connectorId":null,"connectorVersion":null,"state":"idle",)"
      R"("message":null,"destinationRuns":[]})";
  q.send(R"({"id":1,"cmd":"get_automation_runner_status","args":{}})");
  EXPECT_EQ(q.reply_to(1), R"({"id":1,"ok":)" + status + "}");
  q.send(R"({"id":2,"cmd":"list_automation_lanes","args":{}})");
  EXPECT_EQ(q.reply_to(2), R"({"id":2,"ok":[]})");
  // No job id and a null one both mean the first active run: there is none.
  for (const char* args : {"{}", R"({"jobId":null})", R"({"jobId":"5f0c2b1a-8d3e-4f6a-9b7c-1e2d3c4b5a69"})"}) {
    q.send(std::string(R"({"id":3,"cmd":"cancel_automation_runner","args":)") + args + "}");
    EXPECT_EQ(q.reply_to(3), R"({"id":3,"err":"quillet:automationNotRunning"})") << args;
  }
  // A profile folder that does not exist is already empty.
  q.send(R"({"id":4,"cmd":"reset_automation_connector_profile","args":{"connectorId":"never-ran"}})");
  EXPECT_EQ(q.reply_to(4), R"({"id":4,"ok":null})");
  q.send(R"({"id":5,"cmd":"get_automation_job","args":{"jobId":"missing-job"}})");
  EXPECT_EQ(q.reply_to(5), R"({"id":5,"err":"automation.job_not_found: missing-job"})");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
