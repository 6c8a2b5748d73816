// Connector runs when the program leaves: the real program over its standard
// streams, its input closed (or the program killed) while a connector run is in
// flight, then started again on the same profile. What the next start finds of
// the cut-off runs, how soon the program is gone, and that a cancel still answers
// at once when the connector has stopped reading what the runner writes to it.

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/telemetry.h"
#include "commands/delivery_program_fixture.h"
#include "connectors/installed_connector.h"
#include "connectors/package_fixture.h"
#include "db/job_rows.h"
#include "delivery/delivery_jobs/delivery_job_fixture.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/media_test_support.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/process_gone.h"
#include "support/reply_json.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kExitJob = "3d5c7a1e-9b2f-4e6d-8c1a-7f3e5d9b1c2a";
constexpr const char* kExitAsset = "4e6d8b2f-0c3a-4f7e-9d2b-8a4f6e0c2d3b";
constexpr const char* kHeldJob = "5f7e9c3a-1d4b-4a8f-9e2c-6b5d7f1a3e4c";
constexpr const char* kHeldAsset = "6a8f0d4b-2e5c-4b9a-8f3d-7c6e8a2b4f5d";
constexpr const char* kLeavingCancel = "quillet:automationPreparationCancelled";

// Says it is at work, then runs on whatever it is told: a cancel line does not end
// it, only the end of its input (its host gone) does.
constexpr const char* kStubbornConnector = R"JS(
export async function run({ emit }) {
  process.stdin.on('end', () => process.exit(0));
  emit({ type: 'working' });
  await new Promise(() => setInterval(() => {}, 1000));
}
)JS";

// Asks the host a thousand questions whose answers fill its input twice over,
// never reads one of them (its only thread blocks for good), and says so on its
// error stream once the host has had time to answer. A host that never kills it
// is outlived by a minute at most.
constexpr const char* kDeafConnector = R"JS(
export async function run({ emit }) {
  for (let i = 0; i < 1000; ++i)
    emit({ type: 'identity_verify_request', requestId: '8b3e4c1a-2f6d-4a9c-9e51-3c4d5e6f7081' });
  const blocker = new Int32Array(new SharedArrayBuffer(4));
  Atomics.wait(blocker, 0, 0, 300);
  process.stderr.write('deaf now\n');
  Atomics.wait(blocker, 0, 0, 60000);
  process.exit(0);
}
)JS";

// Leaves a sleeper in its process group, its pid written into the file {pid_file},
// says it is at work, and returns as soon as it is cancelled, ending nothing: its
// run ends normally with the sleeper still there.
constexpr const char* kLeavingConnector = R"JS(
import {{ spawn }} from 'node:child_process';
import {{ renameSync, writeFileSync }} from 'node:fs';
export async function run({{ emit, signal }}) {{
  const sleeper = spawn('/bin/sleep', ['600'], {{ stdio: 'ignore' }});
  sleeper.unref();
  writeFileSync('{pid_file}.tmp', String(sleeper.pid));
  renameSync('{pid_file}.tmp', '{pid_file}');
  emit({{ type: 'working' }});
  await new Promise((resolve) => signal.addEventListener('abort', resolve, {{ once: true }}));
}}
)JS";

// Puts a sleeper in a session of its own, as a connector starts a browser detached
// from it, its pid written into the file {pid_file}; says it is at work and runs on.
constexpr const char* kDetachingConnector = R"JS(
import {{ spawn }} from 'node:child_process';
import {{ renameSync, writeFileSync }} from 'node:fs';
export async function run({{ emit }}) {{
  const sleeper = spawn('/bin/sleep', ['600'], {{ detached: true, stdio: 'ignore' }});
  sleeper.unref();
  writeFileSync('{pid_file}.tmp', String(sleeper.pid));
  renameSync('{pid_file}.tmp', '{pid_file}');
  emit({{ type: 'working' }});
  await new Promise(() => setInterval(() => {{}}, 1000));
}}
)JS";

class RunnerExit : public quillet::testing::DeliveryProgramFixture {
 protected:
  // Sends one request and returns its reply, past the events that come before it.
  static std::string ask(quillet::testing::Child& q, int id, std::string_view cmd, std::string_view args = "{}") {
    q.send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
    return q.reply_to(id);
  }
  // Reads the program's lines until one contains `text`; false when none comes.
  static bool read_until(quillet::testing::Child& q, std::string_view text) {
    while (const std::optional<std::string> line = q.line(60s))
      if (line->find(text) != std::string::npos) return true;
    return false;
  }
  // Starts the login run of connector `id` (request 1) and reads on until its
  // connector says `text`.
  static void start_login(quillet::testing::Child& q, const std::string& id,
                          std::string_view text = R"("type":"working")") {
    const std::string started =
        ask(q, 1, "start_automation_connector_login", fmt::format(R"({{"connectorId":"{}"}})", id));
    ASSERT_EQ(quillet::testing::member_of(started, {"ok", "mode"}), "login") << started;
    ASSERT_TRUE(read_until(q, text)) << "the login of " << id << " never got to " << text;
  }
  // A metadata connector of `id`, active, whose module is `source`.
  void place_metadata_connector(const std::string& id, const char* source, std::vector<std::string> capabilities = {}) {
    const std::map<std::string, std::string> files{{"main.mjs", source}};
    AutomationConnectorManifest manifest = connectors::test::metadata_manifest(id, "1.0.0", files);
    manifest.capabilities = std::move(capabilities);
    connectors::test::place_active_connector(services(), manifest, files);
  }
  // A queued delivery of one photo to a destination whose connector is stubborn;
  // its job id (empty when it could not be made).
  std::string queued_delivery() {
    place_connector("sstk", "shutterstock", {"upload"}, {}, {{"main.mjs", kStubbornConnector}});
    photo(kExitAsset, "a.jpg");
    const json::Value created =
        ok_value(call("create_destination_job", std::string(R"({"request":{"assetIds":[")") + kExitAsset +
                                                    R"("],"accountId":")" + seeded_account("shutterstock") +
                                                    R"(","operation":"upload"}})"));
    const json::Value* id = created.find("id");
    return id && id->is_string() ? id->as_string() : std::string();
  }
  // What the next start of the program shows of the delivery: its state, and no error.
  void expect_delivery_at_next_start(const std::string& job_id, std::string_view state) {
    quillet::testing::Child next = program();
    ASSERT_TRUE(next.started());
    const std::string job = ask(next, 10, "get_destination_job", R"({"jobId":")" + job_id + R"("})");
    EXPECT_EQ(quillet::testing::member_of(job, {"ok", "state"}), state) << job;
    EXPECT_EQ(quillet::testing::member_of(job, {"ok", "error"}), "null") << job;
    next.close_stdin();
    EXPECT_EQ(next.wait(), 0);
  }
  // The metadata job as a started program shows it once its start-up repair ran.
  static std::string exit_job_after_repair(quillet::testing::Child& q, std::string_view job = kExitJob) {
    EXPECT_TRUE(q.started());
    EXPECT_EQ(quillet::testing::member_of(ask(q, 10, "initialize_app"), {"err"}), "<absent>");
    return ask(q, 11, "get_automation_job", fmt::format(R"({{"jobId":"{}"}})", job));
  }
  // A metadata job of the connector, prepared to run: one item with its proxy, and
  // with its validated result when one is given.
  void prepare_metadata_job(const std::string& connector, const std::string& job = kExitJob,
                            const std::string& asset = kExitAsset,
                            const std::optional<std::string>& validated_result = std::nullopt) {
    const fs::path proxy = services().profile().automation_proxies_dir() / (asset + ".jpg");
    test::write_text(proxy, "jpeg");
    test::write_text(services().profile().automation_inputs_dir() / job / "job.json", R"({"tokens":[]})");
    add_asset(asset);
    const std::string stamp = "2025-01-01T00:00:00+00:00";
    db::testing::add_automation_job(
        db_, job, {.connector = connector, .connector_version = "1.0.0", .created = stamp, .updated = stamp});
    db::testing::add_automation_job_item(db_, job, asset + "-item",
                                         {.state = validated_result ? "validated" : "ready",
                                          .asset = asset,
                                          .file_name = "exit.jpg",
                                          .token = "QL-AI-EXIT",
                                          .proxy = proxy.string(),
                                          .result = validated_result,
                                          .created = stamp,
                                          .updated = stamp});
  }
};

// The program leaves with a delivery run in flight whose connector ignores the
// cancel: it is gone within five seconds, and the job is not failed by the kill
// of its connector but left for the next start, which marks it interrupted.
TEST_F(RunnerExit, ADeliveryCutOffByTheExitIsInterruptedByTheNextStart) {
  const std::string job_id = queued_delivery();
  ASSERT_FALSE(job_id.empty());
  let_go_of_profile();

  {
    quillet::testing::Child first = program();
    ASSERT_TRUE(first.started());
    first.send(R"({"id":1,"cmd":"start_destination_queue","args":{}})");
    ASSERT_TRUE(read_until(first, R"("type":"working")")) << "the delivery run never got going";
    first.close_stdin();
    EXPECT_EQ(first.wait(5s), 0) << "the program did not leave within five seconds of the end of its input";
  }

  expect_delivery_at_next_start(job_id, "interrupted");
}

// The same for a metadata job run by a connector: the next start fails it as
// interrupted, not as a failure of its connector.
TEST_F(RunnerExit, AMetadataJobCutOffByTheExitIsFailedAsInterruptedByTheNextStart) {
  place_metadata_connector("exit-meta", kStubbornConnector);
  prepare_metadata_job("exit-meta");
  let_go_of_profile();

  {
    quillet::testing::Child first = program();
    ASSERT_TRUE(first.started());
    const std::string started = ask(first, 1, "start_automation_job", fmt::format(R"({{"jobId":"{}"}})", kExitJob));
    ASSERT_EQ(quillet::testing::member_of(started, {"ok", "active"}), "true") << started;
    ASSERT_TRUE(read_until(first, R"("type":"working")")) << "the job never got going";
    first.close_stdin();
    EXPECT_EQ(first.wait(5s), 0) << "the program did not leave within five seconds of the end of its input";
  }

  quillet::testing::Child second = program();
  const std::string job = exit_job_after_repair(second);
  EXPECT_EQ(quillet::testing::member_of(job, {"ok", "state"}), "failed") << job;
  EXPECT_EQ(quillet::testing::member_of(job, {"ok", "error"}),
            "Automation run was interrupted when Quillet stopped.")
      << job;
  second.close_stdin();
  EXPECT_EQ(second.wait(), 0);
}

// A login run whose connector ignores the cancel keeps the program no longer
// than five seconds after the end of its input.
TEST_F(RunnerExit, ALoginRunInFlightLetsTheProgramLeaveAtOnce) {
  place_metadata_connector("exit-login", kStubbornConnector, {"manual-login-v1"});
  let_go_of_profile();

  quillet::testing::Child q = program();
  ASSERT_TRUE(q.started());
  ASSERT_NO_FATAL_FAILURE(start_login(q, "exit-login"));
  q.close_stdin();
  EXPECT_EQ(q.wait(5s), 0) << "the program did not leave within five seconds of the end of its input";
}

// A connector that no longer reads its input does not hold up the cancel of its
// run (nor the runner's status), and the program still leaves at once.
TEST_F(RunnerExit, ACancelAnswersAtOnceThoughTheConnectorStoppedReadingItsInput) {
  place_metadata_connector("exit-deaf", kDeafConnector, {"manual-login-v1"});
  let_go_of_profile();

  quillet::testing::Child q = program();
  ASSERT_TRUE(q.started());
  ASSERT_NO_FATAL_FAILURE(start_login(q, "exit-deaf", "deaf now"));

  const auto asked = std::chrono::steady_clock::now();
  q.send(R"({"id":2,"cmd":"cancel_automation_runner","args":{"jobId":null}})");
  const std::string cancelled = q.reply_to(2, {}, 1s);
  EXPECT_NE(cancelled, "") << "no answer to the cancel within a second";
  EXPECT_EQ(quillet::testing::member_of(cancelled, {"ok", "state"}), "cancelling") << cancelled;
  q.send(R"({"id":3,"cmd":"get_automation_runner_status","args":{}})");
  const std::string status = q.reply_to(3, {}, 1s);
  EXPECT_EQ(quillet::testing::member_of(status, {"ok", "state"}), "cancelling") << status;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

  q.close_stdin();
  EXPECT_EQ(q.wait(5s), 0) << "the program did not leave within five seconds of the end of its input";
}

// A job's start that comes as the program leaves: the start before it holds the
// job-start lock in its check of Node, which only the exit ends, so the late start
// goes on once the exit has been asked for. It answers the exit's cancel error and
// leaves its job as it stood: state, error and validated result, also after the
// next start's repair.
TEST_F(RunnerExit, AJobStartThatComesAsTheProgramLeavesAnswersItsCancelAndKeepsItsJob) {
  place_metadata_connector("exit-late", kStubbornConnector);
  prepare_metadata_job("exit-late", kHeldJob, kHeldAsset);
  const std::string kept = R"({"filename":"exit.jpg","title":"Kept","description":"","keywords":["one"]})";
  prepare_metadata_job("exit-late", kExitJob, kExitAsset, kept);
  const fs::path asked = files_.path() / "node-asked";
  const fs::path node = files_.path() / "silent-node";
  test::write_text(node, "#!/bin/sh\ntouch '" + asked.string() + "'\nexec sleep 60\n");
  fs::permissions(node, fs::perms::owner_all);
  let_go_of_profile();

  {
    quillet::testing::Child q = program({{"QUILLET_NODE_PATH", node.string()}});
    ASSERT_TRUE(q.started());
    q.send(fmt::format(R"({{"id":1,"cmd":"start_automation_job","args":{{"jobId":"{}"}}}})", kHeldJob));
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(asked) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(asked)) << "the first start never checked Node";
    q.send(fmt::format(R"({{"id":2,"cmd":"start_automation_job","args":{{"jobId":"{}"}}}})", kExitJob));
    q.close_stdin();
    EXPECT_EQ(q.reply_to(2, {}, 10s), fmt::format(R"({{"id":2,"err":"{}"}})", kLeavingCancel));
    EXPECT_EQ(q.wait(5s), 0) << "the program did not leave within five seconds of the end of its input";
  }

  quillet::testing::Child again = program();
  const std::string job = exit_job_after_repair(again);
  EXPECT_EQ(quillet::testing::member_of(job, {"ok", "state"}), "ready") << job;
  EXPECT_EQ(quillet::testing::member_of(job, {"ok", "error"}), "null") << job;
  const json::Value items = *quillet::testing::ok_value(job).find("items");
  ASSERT_EQ(items.as_array().size(), 1u) << job;
  EXPECT_EQ(json::write_compact(*items.as_array().front().find("state")), R"("validated")") << job;
  EXPECT_EQ(json::write_compact(*items.as_array().front().find("result")), kept) << job;
  again.close_stdin();
  EXPECT_EQ(again.wait(), 0);
}

// A job's start that the end of input meets on its way. Held in its check of Node,
// before the runner has admitted it, it answers the exit's cancel error, and its
// job stays as it stood (state, error, validated result): the next start shows it
// so and can start it. Met once its connector has been launched, the start has
// happened: the run is cut as any running job is, and the next start fails it as
// interrupted, its old results gone with the run.
TEST_F(RunnerExit, AJobStartMetByTheExitKeepsItsJobOrIsCutAsARunningJob) {
  place_metadata_connector("exit-start", kStubbornConnector);
  const std::string kept = R"({"filename":"exit.jpg","title":"Kept","description":"","keywords":["one"]})";
  const std::string kept_error = "1 item failed validation";
  const fs::path node = media::test::tool_path("node");
  struct Case {
    std::string name;
    std::string job;
    std::string asset;
    // The Node the program is given: it touches {mark} once the start has got that
    // far; {node} is the real one.
    std::string node_script;
    bool launched;
  };
  const std::vector<Case> cases{
      {"held in its check of Node", kExitJob, kExitAsset, "touch '{mark}'\nexec sleep 60", false},
      {"just after its launch", kHeldJob, kHeldAsset,
       "[ \"$1\" = --version ] || touch '{mark}'\nexec '{node}' \"$@\"", true},
  };
  for (const Case& c : cases) {
    prepare_metadata_job("exit-start", c.job, c.asset, kept);
    db::testing::exec_ok(db_, fmt::format("UPDATE automation_jobs SET state='validated_with_errors', error='{}' "
                                          "WHERE id='{}'",
                                          kept_error, c.job));
  }
  let_go_of_profile();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mark = files_.path() / (c.job + "-reached");
    const fs::path script = media::test::write_script(
        files_.path() / (c.job + "-node"),
        fmt::format(fmt::runtime(c.node_script), fmt::arg("mark", mark.string()), fmt::arg("node", node.string())));
    {
      quillet::testing::Child q = program({{"QUILLET_NODE_PATH", script.string()}});
      ASSERT_TRUE(q.started());
      q.send(fmt::format(R"({{"id":1,"cmd":"start_automation_job","args":{{"jobId":"{}"}}}})", c.job));
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(mark); }, 30s)) << "the start never got that far";
      q.close_stdin();
      const std::string reply = q.reply_to(1, {}, 10s);
      if (c.launched)
        EXPECT_EQ(quillet::testing::member_of(reply, {"ok", "active"}), "true") << reply;
      else
        EXPECT_EQ(reply, fmt::format(R"({{"id":1,"err":"{}"}})", kLeavingCancel));
      EXPECT_EQ(q.wait(5s), 0) << "the program did not leave within five seconds of the end of its input";
    }

    quillet::testing::Child again = program();
    const std::string job = exit_job_after_repair(again, c.job);
    const json::Value items = *quillet::testing::ok_value(job).find("items");
    ASSERT_EQ(items.as_array().size(), 1u) << job;
    const json::Value& item = items.as_array().front();
    if (c.launched) {
      EXPECT_EQ(quillet::testing::member_of(job, {"ok", "state"}), "failed") << job;
      EXPECT_EQ(quillet::testing::member_of(job, {"ok", "error"}),
                "Automation run was interrupted when Quillet stopped.")
          << job;
      EXPECT_EQ(json::write_compact(*item.find("result")), "null") << job;
    } else {
      EXPECT_EQ(quillet::testing::member_of(job, {"ok", "state"}), "validated_with_errors") << job;
      EXPECT_EQ(quillet::testing::member_of(job, {"ok", "error"}), kept_error) << job;
      EXPECT_EQ(json::write_compact(*item.find("state")), R"("validated")") << job;
      EXPECT_EQ(json::write_compact(*item.find("result")), kept) << job;
      const std::string started = ask(again, 12, "start_automation_job", fmt::format(R"({{"jobId":"{}"}})", c.job));
      EXPECT_EQ(quillet::testing::member_of(started, {"ok", "active"}), "true") << started;
    }
    again.close_stdin();
    EXPECT_EQ(again.wait(5s), 0);
  }
}

// A login's or a delivery's start sent just before the end of input: the exit comes
// while it prepares its connector, and it answers the exit's cancel error, not a
// busy runner. The delivery is left as it stood.
TEST_F(RunnerExit, ALoginOrDeliveryStartAsTheProgramLeavesAnswersItsCancel) {
  place_metadata_connector("exit-login", kStubbornConnector, {"manual-login-v1"});
  const std::string job_id = queued_delivery();
  ASSERT_FALSE(job_id.empty());
  // Failed before, so that the program's start does not take it up from the queue.
  db::testing::exec_ok(db_, "UPDATE destination_jobs SET state='failed' WHERE id='" + job_id + "'");
  let_go_of_profile();

  struct Case {
    std::string command;
    std::string args;
  };
  const std::vector<Case> cases{
      {"start_automation_connector_login", R"({"connectorId":"exit-login"})"},
      {"start_destination_job", R"({"jobId":")" + job_id + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    quillet::testing::Child q = program();
    ASSERT_TRUE(q.started());
    ASSERT_EQ(quillet::testing::member_of(ask(q, 1, "get_app_info"), {"err"}), "<absent>");
    q.send(fmt::format(R"({{"id":2,"cmd":"{}","args":{}}})", c.command, c.args));
    q.close_stdin();
    EXPECT_EQ(q.reply_to(2, {}, 10s), fmt::format(R"({{"id":2,"err":"{}"}})", kLeavingCancel));
    EXPECT_EQ(q.wait(5s), 0) << "the program did not leave within five seconds of the end of its input";
  }

  expect_delivery_at_next_start(job_id, "failed");
}

// A login run cancelled while its connector runs, whose connector returns normally
// on the cancel and leaves a process in its group: the run's end ends it, before
// the runner tells that the run is over, and it does not outlive the program.
TEST_F(RunnerExit, ACancelledLoginEndsWhatItsConnectorLeftInItsProcessGroup) {
  const fs::path pid_file = files_.path() / "sleeper.pid";
  const std::string source = fmt::format(fmt::runtime(kLeavingConnector), fmt::arg("pid_file", pid_file.string()));
  place_metadata_connector("exit-leaving", source.c_str(), {"manual-login-v1"});
  let_go_of_profile();

  quillet::testing::Child q = program();
  ASSERT_TRUE(q.started());
  ASSERT_NO_FATAL_FAILURE(start_login(q, "exit-leaving"));
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(pid_file); }, 30s));
  const pid_t sleeper = static_cast<pid_t>(std::stol(test::read_text(pid_file)));
  ASSERT_TRUE(test::process_running(sleeper));

  const std::string cancelled = ask(q, 2, "cancel_automation_runner", R"({"jobId":null})");
  EXPECT_EQ(quillet::testing::member_of(cancelled, {"ok", "state"}), "cancelling") << cancelled;
  ASSERT_TRUE(read_until(q, R"("type":"process_exit")")) << "the run never ended";
  EXPECT_FALSE(test::process_running(sleeper)) << "the sleeper outlived its run";
  q.close_stdin();
  EXPECT_EQ(q.wait(5s), 0);
  EXPECT_TRUE(test::process_gone(sleeper)) << "the sleeper outlived the program";
  if (test::process_running(sleeper)) ::kill(sleeper, SIGKILL);
}

// A login run in flight whose connector put a process in a session of its own,
// out of reach of the kill of its process group: it does not outlive the program,
// whether the program reaches its end or its exit's bound (a call that the exit
// does not cut holds it: a settings save stopped for good before its file is
// renamed into place).
TEST_F(RunnerExit, WhatALoginsConnectorPutInASessionOfItsOwnDoesNotOutliveTheProgram) {
  const fs::path pid_file = files_.path() / "detached.pid";
  const std::string source = fmt::format(fmt::runtime(kDetachingConnector), fmt::arg("pid_file", pid_file.string()));
  place_metadata_connector("exit-detaching", source.c_str(), {"manual-login-v1"});
  const std::string held_step = "rename " + (dir_.path() / "settings.json").string();
  let_go_of_profile();

  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "at the exit's bound" : "at the program's end");
    fs::remove(pid_file);
    std::map<std::string, std::string> env;
    if (held) env["QUILLET_TEST_PAUSE_BEFORE_STEP"] = held_step;
    quillet::testing::Child q = program(env);
    ASSERT_TRUE(q.started());
    ASSERT_NO_FATAL_FAILURE(start_login(q, "exit-detaching"));
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(pid_file); }, 30s));
    const pid_t sleeper = static_cast<pid_t>(std::stol(test::read_text(pid_file)));
    ASSERT_TRUE(test::process_running(sleeper));
    if (held) {
      q.send(fmt::format(R"({{"id":2,"cmd":"add_recent_folder","args":{{"folder":"{}"}}}})", files_.path().string()));
      bool paused = false;
      while (const std::optional<std::string> line = q.err_line(60s))
        if ((paused = line->starts_with("test pause before " + held_step))) break;
      ASSERT_TRUE(paused) << "the settings save never reached its rename";
    }
    q.close_stdin();
    // The bound is 4 s; 3 s more for a loaded machine.
    EXPECT_EQ(q.wait(7s), 0);
    EXPECT_TRUE(test::process_gone(sleeper)) << "the detached sleeper outlived the program";
    if (test::process_running(sleeper)) ::kill(sleeper, SIGKILL);
  }
}

}  // namespace
}  // namespace quillet
