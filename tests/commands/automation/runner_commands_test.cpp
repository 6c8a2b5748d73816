// The automation runner as the front end drives it: the real program over its
// standard streams, a connector package installed through the bridge, a prepared
// metadata job run by real Node from start to its validated results.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "connectors/package_fixture.h"
#include "db/db_test_support.h"
#include "db/job_rows.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "profile/data_root.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/reply_json.h"
#include "support/placed_file.h"
#include "support/process_gone.h"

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

// Answers at once, or leaves in the answer's place what the job document asks for:
// a link to the answer written elsewhere, or a FIFO.
constexpr const char* kPlacingConnector = R"JS(import { readFile, writeFile, symlink, rm } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
export async function run(context) {
  const job = JSON.parse(await readFile(context.jobPath, 'utf8'));
  const result = join(dirname(context.jobPath), 'result.ndjson');
  const rows = job.tokens.map((t) => [t, 'Sunset over the sea', 'Red sky', ['sun', 'sea']]);
  const line = JSON.stringify({ type: 'gemini_response', response: JSON.stringify({ rows }) }) + '\n';
  if (job.leave === 'link') {
    await writeFile(job.elsewhere, line);
    await rm(result, { force: true });
    await symlink(job.elsewhere, result);
  } else if (job.leave === 'fifo') {
    await rm(result, { force: true });
    execFileSync('mkfifo', [result]);
  } else {
    await writeFile(result, line);
  }
}
)JS";

Child start_runner_program(const fs::path& profile) {
  return Child(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}, {"QUILLET_DISABLE_TELEMETRY", "1"}});
}

// The member at `path` (keys separated by '.') of a JSON line, compact; "" when absent.
std::string json_member(const std::string& line, std::initializer_list<std::string_view> path) {
  return testing::member_of(line, path, "");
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
  // A job of the connector (the fixture's by default), prepared: one item (asset
  // "a<n>", item "i<n>") with its proxy, job.json with the `extra` members; its folder.
  fs::path prepare_job(const std::string& job_id = kPreparedJob, const std::string& token = kPreparedToken,
                       int n = 1, const std::string& extra = "", const std::string& connector_id = "fixture") {
    const ProfileLayout layout(profile_);
    const std::string asset = fmt::format("a{}", n);
    const fs::path proxy = layout.automation_proxies_dir() / (asset + ".jpg");
    test::write_text(proxy, "jpeg");
    const fs::path job_dir = layout.automation_inputs_dir() / job_id;
    test::write_text(job_dir / "job.json",
                     fmt::format(R"({{"releasePath":{},"tokens":["{}"]{}}})",
                                 json::write_compact(json::Value(release_.string())), token, extra));
    db::Connection c = db::testing::open_db(layout.catalog_path());
    db::testing::add_asset(c, asset);
    const std::string stamp = "2025-01-01T00:00:00+00:00";
    db::testing::add_automation_job(
        c, job_id, {.connector = connector_id, .connector_version = "1.0.0", .created = stamp, .updated = stamp});
    db::testing::add_automation_job_item(c, job_id, fmt::format("i{}", n),
                                         {.asset = asset,
                                          .file_name = asset + ".jpg",
                                          .token = token,
                                          .proxy = proxy.string(),
                                          .created = stamp,
                                          .updated = stamp});
    return job_dir;
  }
  // Installs the placing connector through the running program.
  void install_placing_connector(Child& q) {
    const fs::path package = dir_.path() / "placing.zip";
    connectors::test::write_package(package, "fixture", "1.0.0", {{"main.mjs", kPlacingConnector}});
    q.send(fmt::format(R"({{"id":1,"cmd":"install_automation_connector","args":{{"request":{{"packagePath":{}}}}}}})",
                       json::write_compact(json::Value(package.string()))));
    const std::string installed = q.reply_to(1);
    ASSERT_NE(json_member(installed, {"ok"}), "") << installed;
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
  prepare_job(kPreparedJob, kPreparedToken, 1, "", "gemini-api");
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

// Sends start_automation_job and gives its reply, or "" when none came within
// `bound` (the lines before it are passed over).
std::string start_job_within(Child& q, int id, const std::string& job_id, std::chrono::milliseconds bound) {
  q.send(fmt::format(R"({{"id":{},"cmd":"start_automation_job","args":{{"jobId":"{}"}}}})", id, job_id));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const std::string prefix = fmt::format(R"({{"id":{},)", id);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    std::optional<std::string> line = q.line(left);
    if (!line) return "";
    if (line->starts_with(prefix)) return *line;
  }
}

// Waits for the end of the job's run and gives the job's state and error.
std::string state_after_run(Child& q, int id, const std::string& job_id) {
  for (;;) {
    std::optional<std::string> line = q.line(std::chrono::seconds(60));
    if (!line) return "<no process_exit>";
    if (json_member(*line, {"event"}) == "automation-runner-event" &&
        json_member(*line, {"payload", "jobId"}) == job_id &&
        json_member(*line, {"payload", "payload", "type"}) == "process_exit")
      break;
  }
  q.send(fmt::format(R"({{"id":{},"cmd":"get_automation_job","args":{{"jobId":"{}"}}}})", id, job_id));
  const std::string job = q.reply_to(id);
  return json_member(job, {"ok", "state"}) + "|" + json_member(job, {"ok", "error"});
}

// A FIFO that a connector left at a job's result stream: the reset before the
// next start replaces it instead of waiting for a reader under the job-start
// lock, so that start and every later one answer, and the program still ends
// when its input closes.
TEST_F(RunnerCommandsTest, AFifoLeftAtTheResultStreamHoldsUpNoStart) {
  constexpr const char* kSecondJob = "6a1d3c2b-9e4f-4a7b-8c8d-2f3e4d5c6b7a";
  constexpr const char* kSecondToken = "QL-AI-fedcba9876543210fedcba9876543210";
  test::write_text(release_, "");
  const fs::path first = prepare_job();
  prepare_job(kSecondJob, kSecondToken, 2);
  ASSERT_EQ(::mkfifo((first / "result.ndjson").c_str(), 0600), 0);

  Child q = start_runner_program(profile_);
  ASSERT_TRUE(q.started());
  ASSERT_NO_FATAL_FAILURE(install_placing_connector(q));
  const std::string started = start_job_within(q, 2, kPreparedJob, std::chrono::seconds(1));
  ASSERT_EQ(json_member(started, {"ok", "active"}), "true") << started;
  EXPECT_EQ(state_after_run(q, 3, kPreparedJob), "validated|null");
  EXPECT_TRUE(test::is_own_regular_file(first / "result.ndjson"));

  const std::string second = start_job_within(q, 4, kSecondJob, std::chrono::seconds(1));
  ASSERT_EQ(json_member(second, {"ok", "active"}), "true") << second;
  EXPECT_EQ(state_after_run(q, 5, kSecondJob), "validated|null");

  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// What a connector put at a job's result stream: a link naming a file outside the
// profile, or a folder holding such links. The start replaces it, so the job runs
// (a folder there refused every start), and the file a link names keeps its bytes.
TEST_F(RunnerCommandsTest, WhatWasLeftAtTheResultStreamIsReplacedAndWhatItLinksToKeepsItsBytes) {
  struct Case {
    test::PlacedKind kind;
    const char* job_id;
    const char* token;
  };
  const Case cases[] = {{test::PlacedKind::link_elsewhere, kPreparedJob, kPreparedToken},
                        {test::PlacedKind::folder, "9d4e6f5a-2b7c-4dae-9fb0-5c6b7a8f9e0d",
                         "QL-AI-33333333333333333333333333333333"}};
  test::write_text(release_, "");
  const fs::path outside = dir_.path() / "notes.txt";
  int n = 1;
  for (const Case& c : cases) {
    const fs::path job_dir = prepare_job(c.job_id, c.token, n++);
    ASSERT_TRUE(test::place(c.kind, job_dir / "result.ndjson", outside, "my own notes"));
  }

  Child q = start_runner_program(profile_);
  ASSERT_TRUE(q.started());
  ASSERT_NO_FATAL_FAILURE(install_placing_connector(q));
  int id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(test::placed_kind_name(c.kind));
    const std::string started = start_job_within(q, id++, c.job_id, std::chrono::seconds(60));
    ASSERT_EQ(json_member(started, {"ok", "active"}), "true") << started;
    EXPECT_EQ(state_after_run(q, id++, c.job_id), "validated|null");
    EXPECT_EQ(test::read_text(outside), "my own notes");
    EXPECT_TRUE(
        test::is_own_regular_file(ProfileLayout(profile_).automation_inputs_dir() / c.job_id / "result.ndjson"));
  }
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// A connector that leaves a link (to a valid answer elsewhere) or a FIFO in its
// result stream's place: validation reads neither, and the job fails with the
// read error.
TEST_F(RunnerCommandsTest, AResultStreamLeftAsALinkOrFifoFailsValidation) {
  struct Case {
    const char* leave;
    const char* job_id;
    const char* token;
  };
  const Case cases[] = {{"link", "7b2e4d3c-0f5a-4b8c-9d9e-3a4f5e6d7c8b", "QL-AI-11111111111111111111111111111111"},
                        {"fifo", "8c3f5e4d-1a6b-4c9d-8eaf-4b5a6f7e8d9c", "QL-AI-22222222222222222222222222222222"}};
  test::write_text(release_, "");
  int n = 1;
  for (const Case& c : cases) {
    const fs::path elsewhere = dir_.path() / (std::string(c.leave) + "-answer.ndjson");
    prepare_job(c.job_id, c.token, n++,
                fmt::format(R"(,"leave":"{}","elsewhere":{})", c.leave,
                            json::write_compact(json::Value(elsewhere.string()))));
  }
  Child q = start_runner_program(profile_);
  ASSERT_TRUE(q.started());
  ASSERT_NO_FATAL_FAILURE(install_placing_connector(q));
  int id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leave);
    const std::string started = start_job_within(q, id++, c.job_id, std::chrono::seconds(60));
    ASSERT_EQ(json_member(started, {"ok", "active"}), "true") << started;
    EXPECT_EQ(state_after_run(q, id++, c.job_id), "validation_failed|quillet:automationResultRead|not a regular file");
  }
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// Starts a browser as an automation library does (in a session of its own), notes
// both pids at job.pidsPath and keeps running.
constexpr const char* kBrowserConnector = R"JS(import { readFile, writeFile, rename } from 'node:fs/promises';
import { spawn } from 'node:child_process';
export async function run(context) {
  const job = JSON.parse(await readFile(context.jobPath, 'utf8'));
  const browser = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { detached: true, stdio: 'ignore' });
  await writeFile(job.pidsPath + '.tmp', `${process.pid} ${browser.pid}`);
  await rename(job.pidsPath + '.tmp', job.pidsPath);
  await new Promise(() => setInterval(() => {}, 1000));
}
)JS";

// A kill of the program while a connector runs: the next start ends the connector
// and its browser before it serves, so no connector of the killed run shares the
// browser profile with the new one.
TEST_F(RunnerCommandsTest, AConnectorAndItsBrowserLeftByAKillEndAtTheNextStart) {
  const fs::path pids_file = dir_.path() / "connector-pids";
  prepare_job(kPreparedJob, kPreparedToken, 1,
              fmt::format(R"(,"pidsPath":{})", json::write_compact(json::Value(pids_file.string()))));
  const fs::path package = dir_.path() / "browser.zip";
  connectors::test::write_package(package, "fixture", "1.0.0", {{"main.mjs", kBrowserConnector}});
  pid_t connector = -1, browser = -1;
  {
    Child q = start_runner_program(profile_);
    ASSERT_TRUE(q.started());
    q.send(fmt::format(R"({{"id":1,"cmd":"install_automation_connector","args":{{"request":{{"packagePath":{}}}}}}})",
                       json::write_compact(json::Value(package.string()))));
    const std::string installed = q.reply_to(1);
    ASSERT_NE(json_member(installed, {"ok"}), "") << installed;
    q.send(fmt::format(R"({{"id":2,"cmd":"start_automation_job","args":{{"jobId":"{}"}}}})", kPreparedJob));
    const std::string started = q.reply_to(2);
    ASSERT_EQ(json_member(started, {"ok", "active"}), "true") << started;
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(pids_file); }, std::chrono::seconds(60)));
    std::istringstream(test::read_text(pids_file)) >> connector >> browser;
    ::kill(q.pid(), SIGKILL);
    q.wait();
  }
  // Ended by pid if the start below leaves them (a failing test).
  struct EndLeft {
    std::vector<pid_t> pids;
    ~EndLeft() {
      for (const pid_t pid : pids)
        if (test::process_running(pid)) ::kill(pid, SIGKILL);
    }
  } end_left{{connector, browser}};
  ASSERT_TRUE(test::process_running(connector) && test::process_running(browser)) << "nothing outlived the kill";

  Child next = start_runner_program(profile_);
  ASSERT_TRUE(next.started());
  next.send(R"({"id":1,"cmd":"get_automation_runner_status","args":{}})");
  EXPECT_NE(json_member(next.reply_to(1), {"ok"}), "");
  EXPECT_TRUE(test::process_gone(connector)) << "the connector still runs";
  EXPECT_TRUE(test::process_gone(browser)) << "its browser still runs";
  next.close_stdin();
  EXPECT_EQ(next.wait(), 0);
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
