#include "runner/automation_runner/connector_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>
#include <mutex>

#include "runner/automation_runner/connector_launch.h"
#include "runner/automation_runner/fixture_connector.h"
#include "runner/automation_runner/run_mode_support.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::runner::automation_runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixture connector in a package folder of its own, run through the real
// bootstrap by the system's Node, with the launch and watch code under test.
class ConnectorRunTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::mutex lock;
  std::vector<json::Value> events;
  std::vector<std::string> order;  // event types, then "finish"
  std::optional<ConnectorExit> exit;
  int timeouts = 0;
  std::shared_ptr<RunningConnector> child;

  ConnectorRunRequest request(const std::string& source, std::string mode = "job") {
    ConnectorRunRequest r = test::fixture_run_request(tmp.path(), source, test::run_mode_named(mode));
    r.profile_dir = tmp / "profile" / "nested";
    r.job_id = "job-1";
    return r;
  }

  void start(const ConnectorRunRequest& r, WatchOptions options = fast_options(),
             std::chrono::milliseconds limit = 60s,
             LaunchContext context = {.search = process_tool_search_context(read_program_environment())}) {
    auto command = prepare_connector_command(r, context, std::stop_token());
    ASSERT_TRUE(command.ok()) << command.error();
    auto spawned = spawn_connector(*command);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    ConnectorCallbacks callbacks;
    callbacks.on_message = [this](json::Value v) {
      std::lock_guard g(lock);
      const json::Value* type = v.find("type");
      order.push_back(type && type->is_string() ? type->as_string() : "?");
      events.push_back(std::move(v));
    };
    callbacks.on_timeout = [this] {
      std::lock_guard g(lock);
      ++timeouts;
    };
    callbacks.on_finish = [this](ConnectorExit e) {
      std::lock_guard g(lock);
      order.push_back("finish");
      exit = std::move(e);
    };
    auto started = RunningConnector::start(std::move(*spawned), std::chrono::steady_clock::now() + limit,
                                           r.job_id, options, std::move(callbacks));
    ASSERT_TRUE(started.ok()) << started.error();
    child = *started;
  }

  static WatchOptions fast_options() {
    WatchOptions o;
    o.tick = 20ms;
    o.kill_delay = 300ms;
    o.stream_end_wait = 200ms;
    return o;
  }

  // A kill delay that leaves Node time to start on a loaded machine, for tests that
  // expect the bootstrap's own lines before the kill.
  static WatchOptions slow_start_options() {
    WatchOptions o = fast_options();
    o.kill_delay = 5s;
    return o;
  }

  void finish() {
    child->wait_finished();
  }

  bool saw(std::string_view type) {
    std::lock_guard g(lock);
    return std::find(order.begin(), order.end(), type) != order.end();
  }

  std::vector<std::string> types() {
    std::lock_guard g(lock);
    return order;
  }

  std::string message_of(std::string_view type) {
    std::lock_guard g(lock);
    for (auto& e : events)
      if (e.find("type")->as_string() == type && e.find("message")) return e.find("message")->as_string();
    return {};
  }
};

TEST_F(ConnectorRunTest, ContextAndEnvironmentReachTheConnector) {
  ::setenv("QUILLET_TEST_UNLISTED_SECRET", "s3cret", 1);
  auto r = request(R"JS(
export async function run(context) {
  context.emit({ type: 'seen', mode: context.mode, protocolVersion: context.protocolVersion,
                 connectorId: context.connectorId, jobPath: context.jobPath, runPath: context.runPath,
                 cwd: process.cwd(), runtime: Object.keys(context.runtime),
                 frozen: Object.isFrozen(context.runtime),
                 env: Object.keys(process.env).sort(), extra: process.env.QUILLET_GEMINI_API_KEY });
}
)JS", "browser_batch");
  r.run_mode_override = RunMode::job;
  r.job_path = tmp / "job.json";
  r.extra_variable = std::pair<std::string, std::string>("QUILLET_GEMINI_API_KEY", "k-1");
  start(r);
  finish();
  ::unsetenv("QUILLET_TEST_UNLISTED_SECRET");

  EXPECT_EQ(types(), (std::vector<std::string>{"runner_ready", "seen", "connector_done", "finish"}));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_FALSE(exit->timed_out);
  EXPECT_TRUE(fs::is_directory(r.profile_dir));
  EXPECT_TRUE(fs::is_directory(r.diagnostics_dir));
  const json::Value& seen = events[1];
  EXPECT_EQ(seen.find("mode")->as_string(), "job");
  EXPECT_EQ(seen.find("protocolVersion")->as_u64(), 1u);
  EXPECT_EQ(seen.find("jobPath")->as_string(), (tmp / "job.json").string());
  EXPECT_EQ(seen.find("runPath")->as_string(), (tmp / "job.json").string());
  EXPECT_EQ(fs::path(seen.find("cwd")->as_string()), fs::canonical(r.connector.package_dir));
  EXPECT_EQ(json::write_compact(*seen.find("runtime")), "[]");
  EXPECT_TRUE(seen.find("frozen")->as_bool());
  EXPECT_EQ(seen.find("extra")->as_string(), "k-1");
  // Only the listed variables of ours and the run's own reach the child.
  std::string env = json::write_compact(*seen.find("env"));
  EXPECT_EQ(env.find("QUILLET_TEST_UNLISTED_SECRET"), std::string::npos) << env;
  for (const char* name : {"PATH", "QUILLET_CONNECTOR_ENTRYPOINT", "QUILLET_RUN_MODE", "QUILLET_JOB_PATH"})
    EXPECT_NE(env.find(std::string("\"") + name + "\""), std::string::npos) << name << " in " << env;
  EXPECT_EQ(env.find("QUILLET_HOST_TRANSFER"), std::string::npos) << env;
}

TEST_F(ConnectorRunTest, ClosingMessagesAndExitCodes) {
  struct Case { std::string source; std::vector<std::string> types; int code; std::string message; };
  for (const Case& c : std::vector<Case>{
           {"export const nothing = 1;\n", {"connector_error", "finish"}, 1,
            "Connector must export async function run(context)"},
           {"export async function run() { throw new Error('broke here'); }\n",
            {"runner_ready", "connector_error", "finish"}, 1, "broke here"},
           {"export async function run({ emit }) { emit({ type: '' }); emit([1]); }\n",
            {"runner_ready", "runner_protocol_error", "connector_error", "finish"}, 1,
            "Connector events must be objects with a string type."},
           {"export async function run() { process.stderr.write('warn\\n\\n'); }\n",
            {"runner_ready", "log", "connector_done", "finish"}, 0, ""},
       }) {
    SCOPED_TRACE(c.source);
    {
      std::lock_guard g(lock);
      events.clear();
      order.clear();
      exit.reset();
    }
    start(request(c.source));
    finish();
    auto seen = types();
    // stderr and stdout are not ordered against each other: compare stdout's part and the end.
    if (c.types[1] == "log") {
      EXPECT_TRUE(saw("log"));
      EXPECT_EQ(seen.back(), "finish");
      EXPECT_EQ(seen.size(), 4u);
    } else {
      EXPECT_EQ(seen, c.types);
    }
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, c.code);
    if (!c.message.empty()) {
      EXPECT_NE(message_of("connector_error").find(c.message), std::string::npos);
    }
  }
}

TEST_F(ConnectorRunTest, CancelEndsTheRunCancelled) {
  start(request(R"JS(
export async function run({ signal, emit }) {
  await new Promise((resolve) => signal.addEventListener('abort', resolve));
}
)JS"));
  ASSERT_TRUE(test::wait_until([&] { return saw("runner_ready"); }));
  child->mark_cancel_requested();
  child->send(json::parse_json_value(R"({"type":"cancel","jobId":"job-1"})").value());
  finish();
  EXPECT_EQ(types(), (std::vector<std::string>{"runner_ready", "cancel_acknowledged", "cancelled", "finish"}));
  EXPECT_EQ(exit->code, 0);
  EXPECT_FALSE(exit->timed_out);
}

// A line for a connector that no longer reads its input fails that write alone: the
// broken pipe must not end the process that runs the connector, whatever it does with
// SIGPIPE itself (the runner also runs inside processes that keep its default).
TEST_F(ConnectorRunTest, ALineForAConnectorThatClosedItsInputIsDroppedWithoutSigpipe) {
  start(request(R"JS(
export async function run({ emit }) {
  process.stdin.destroy();
  (await import('node:fs')).closeSync(0);
  emit({ type: 'progress', message: 'input closed' });
  await new Promise((resolve) => setTimeout(resolve, 500));
}
)JS"));
  ASSERT_TRUE(test::wait_until([&] { return saw("progress"); }));
  child->send(json::parse_json_value(R"({"type":"cancel","jobId":"job-1"})").value());
  finish();
  EXPECT_EQ(exit->code, 0);
}

TEST_F(ConnectorRunTest, AFailedCommitFailsTheRunEvenWhenCaught) {
  auto r = request(R"JS(
export async function run({ runtime, emit }) {
  try { await runtime.destination.commit({ assetId: 'a1', state: 'done', extra: 'kept local' }); }
  catch (e) { emit({ type: 'caught', message: e.message }); }
}
)JS", "destination_run");
  start(r);
  ASSERT_TRUE(test::wait_until([&] { return saw("destination_commit_request"); }));
  std::string request_id;
  {
    std::lock_guard g(lock);
    const json::Value& req = events.back();
    request_id = req.find("requestId")->as_string();
    EXPECT_EQ(json::write_compact(*req.find("item")),
              R"({"assetId":"a1","state":"done","errors":[],"warnings":[]})");
  }
  json::Object answer;
  answer.insert("type", json::Value("destination_commit_result"));
  answer.insert("requestId", json::Value(request_id));
  answer.insert("ok", json::Value(false));
  child->send(json::Value(std::move(answer)));
  finish();
  EXPECT_EQ(types(), (std::vector<std::string>{"runner_ready", "destination_commit_request", "caught",
                                               "connector_error", "finish"}));
  EXPECT_EQ(message_of("caught"), "destination_receipt_not_saved");
  EXPECT_EQ(exit->code, 1);
}

TEST_F(ConnectorRunTest, AConnectorIgnoringTheTimeOutIsKilledAfterTheDelay) {
  start(request(R"JS(
export async function run() { await new Promise(() => setInterval(() => {}, 1000)); }
)JS"), slow_start_options(), 0ms);
  finish();
  auto seen = types();
  // The cancel line may reach the bootstrap before it has loaded the connector.
  std::sort(seen.begin(), seen.end() - 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"cancel_acknowledged", "runner_ready", "finish"}));
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(exit->code, 128 + SIGKILL);
  EXPECT_TRUE(exit->timed_out);
}

TEST_F(ConnectorRunTest, AUserCancelTakesTheRunOutOfTheWatchdogsHands) {
  start(request(R"JS(
export async function run({ emit }) { emit({ type: 'working' }); await new Promise(() => setInterval(() => {}, 1000)); }
)JS"), fast_options(), 3s);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  ASSERT_TRUE(test::wait_until([&] { return saw("working"); }));
  child->mark_cancel_requested();
  // Past the deadline and the kill delay, a few ticks more: no cancel line, no time-out.
  std::this_thread::sleep_until(deadline + fast_options().kill_delay + 200ms);
  EXPECT_EQ(timeouts, 0);
  EXPECT_FALSE(saw("cancel_acknowledged"));
  EXPECT_FALSE(saw("finish"));
  child->kill();
  finish();
  EXPECT_FALSE(exit->timed_out);
  EXPECT_EQ(exit->code, 128 + SIGKILL);
}

TEST_F(ConnectorRunTest, TooMuchOutputStopsTheProcess) {
  start(request(R"JS(
export async function run({ emit }) {
  for (let i = 1; i <= 20001; ++i) emit({ type: 'line', i });
  await new Promise(() => setInterval(() => {}, 1000));
}
)JS"));
  finish();
  std::lock_guard g(lock);
  ASSERT_EQ(events.size(), 20001u);  // runner_ready and 19,999 lines, then the limit event
  EXPECT_EQ(json::write_compact(events.back()),
            R"({"type":"runner_protocol_error","level":"error","message":"Connector produced too much output; the process was stopped."})");
  EXPECT_EQ(exit->code, 128 + SIGKILL);
}

TEST_F(ConnectorRunTest, TheExitWaitsForTheLastLinesButNotForAnEscapedHolder) {
  // The connector ends at once but leaves a descendant holding its output pipes:
  // the run still finishes, after the bounded wait, and its last message came first.
  start(request(R"JS(
import { spawn } from 'node:child_process';
export async function run({ emit }) {
  spawn('sleep', ['30'], { stdio: ['ignore', 'inherit', 'inherit'] }).unref();
  emit({ type: 'last_words' });
}
)JS"));
  const auto began = std::chrono::steady_clock::now();
  finish();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  auto seen = types();
  EXPECT_EQ(seen, (std::vector<std::string>{"runner_ready", "last_words", "connector_done", "finish"}));
  EXPECT_EQ(exit->code, 0);
}

class LaunchCommandTest : public ConnectorRunTest {
 protected:
  std::map<std::string, std::string> env{{"PATH", ::getenv("PATH")}, {"HOME", "/home/q"}, {"SECRET", "x"}};

  LaunchContext context() {
    LaunchContext c;
    c.search.get_env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    c.search.program_dir = tmp / "prog";
    c.host_transfer_parallelism = 4;
    return c;
  }

  static std::map<std::string, std::string> as_map(const std::vector<std::string>& entries) {
    std::map<std::string, std::string> out;
    for (const auto& e : entries) out.emplace(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    return out;
  }
};

TEST_F(LaunchCommandTest, CapabilitiesDecideTheRunsVariables) {
  struct Case {
    std::string mode;
    std::vector<std::string> caps;
    std::map<std::string, std::string> present;
    std::vector<std::string> absent;
  };
  const std::string csv_dir = (fs::canonical(tmp.path()) / "diagnostics" / "transfer-csv").string();
  for (const Case& c : std::vector<Case>{
           {"destination_run", {"host-transfer-v1", "host-transfer-csv-v1", "destination-account-identity-v1"},
            {{"QUILLET_HOST_TRANSFER", "1"}, {"QUILLET_HOST_TRANSFER_PARALLELISM", "4"},
             {"QUILLET_HOST_TRANSFER_CSV", "1"}, {"QUILLET_TRANSFER_PROFILE_ID", "tp-1"},
             {"QUILLET_HOST_IDENTITY", "1"}},
            {}},
           {"destination_run", {"host-transfer-v1"}, {{"QUILLET_HOST_TRANSFER", "1"}},
            {"QUILLET_HOST_TRANSFER_CSV", "QUILLET_HOST_IDENTITY"}},
           {"job", {"host-transfer-csv-v1", "destination-account-identity-v1"}, {},
            {"QUILLET_HOST_TRANSFER", "QUILLET_HOST_TRANSFER_CSV", "QUILLET_HOST_IDENTITY",
             "QUILLET_TRANSFER_PROFILE_ID"}},
       }) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.caps.size()));
    fs::remove_all(tmp / "diagnostics");
    auto r = request("", c.mode);
    r.connector.capabilities = c.caps;
    r.transfer_profile_id = "tp-1";
    auto command = prepare_connector_command(r, context(), std::stop_token());
    ASSERT_TRUE(command.ok()) << command.error();
    auto vars = as_map(command->environment);
    EXPECT_EQ(vars["HOME"], "/home/q");
    EXPECT_FALSE(vars.contains("SECRET"));
    EXPECT_EQ(vars["QUILLET_RUN_MODE"], c.mode);
    for (const auto& [name, value] : c.present) EXPECT_EQ(vars[name], value) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(vars.contains(name)) << name;
    EXPECT_EQ(command->transfer_csv_dir.has_value(), c.present.contains("QUILLET_HOST_TRANSFER_CSV"));
    if (command->transfer_csv_dir) {
      EXPECT_EQ(command->transfer_csv_dir->string(), csv_dir);
    }
    ASSERT_EQ(command->args.size(), 2u);
    EXPECT_EQ(command->args[0], "-e");
  }
}

TEST_F(LaunchCommandTest, PlaywrightRuntimeIsFoundOnlyInTrustedPlaces) {
  auto r = request("");
  r.connector.capabilities = {"playwright-runtime-v1"};
  auto playwright_of = [&]() -> std::string {
    auto command = prepare_connector_command(r, context(), std::stop_token());
    if (!command.ok()) return std::string(command.error());
    return as_map(command->environment)["QUILLET_PLAYWRIGHT_CORE_PATH"];
  };
  // A copy under node_modules of the working folder is never picked up.
  const fs::path local = fs::current_path() / "node_modules" / "playwright-core";
  fs::create_directories(local);
  std::ofstream(local / "index.js") << "module.exports = {};\n";
  EXPECT_EQ(playwright_of(), "quillet:automationPlaywrightRuntimeMissing");
  fs::remove_all(fs::current_path() / "node_modules");

  fs::path bundled = tmp / "prog" / "automation-runtime/playwright-core/index.js";
  fs::create_directories(bundled.parent_path());
  std::ofstream(bundled) << "module.exports = {};\n";
  EXPECT_EQ(playwright_of(), bundled.string());
  // A folder override gets index.js; one naming nothing falls through.
  fs::path own = tmp / "own-playwright";
  fs::create_directories(own);
  std::ofstream(own / "index.js") << "module.exports = {};\n";
  env["QUILLET_PLAYWRIGHT_CORE_PATH"] = own.string();
  EXPECT_EQ(playwright_of(), (own / "index.js").string());
  env["QUILLET_PLAYWRIGHT_CORE_PATH"] = (tmp / "missing.js").string();
  EXPECT_EQ(playwright_of(), bundled.string());
}

TEST_F(LaunchCommandTest, AnInvalidPlaywrightModuleFailsBeforeReady) {
  fs::path bundled = tmp / "prog" / "automation-runtime/playwright-core/index.js";
  fs::create_directories(bundled.parent_path());
  std::ofstream(bundled) << "module.exports = { chromium: {} };\n";
  auto r = request("export async function run() {}\n");
  r.connector.capabilities = {"playwright-runtime-v1"};
  start(r, fast_options(), 60s, context());
  finish();
  EXPECT_EQ(types(), (std::vector<std::string>{"connector_error", "finish"}));
  EXPECT_NE(message_of("connector_error").find("Quillet shared Playwright runtime is invalid"), std::string::npos);
}

TEST(RunTimeout, ByModeAndCapability) {
  struct Case { std::string mode; std::vector<std::string> caps; std::uint64_t ms; };
  for (const Case& c : std::vector<Case>{
           {"browser_session", {}, 43'200'000},
           {"destination_run", {"long-processing-destination-v1"}, 43'200'000},
           {"destination_run", {}, 1'200'000},
           {"job", {"long-processing-destination-v1"}, 1'200'000},
           {"login", {}, 1'800'000},
           {"keyword_candidates", {}, 1'200'000},
       }) {
    EXPECT_EQ(run_timeout_ms(test::run_mode_named(c.mode), c.caps), c.ms) << c.mode;
  }
}

}  // namespace
}  // namespace quillet::runner::automation_runner
