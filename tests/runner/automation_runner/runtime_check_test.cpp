// `quillet --check-connector-runtime` as an installation runs it: the real program,
// linked into a folder of its own with a stand-in browser runtime beside it, and
// either the system's Node or small shell scripts that play a misbehaving Node.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runner/automation_runner/bootstrap.h"
#include "runner/automation_runner/node_runtime.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/missing_tool.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace quillet::runner::automation_runner {
namespace {

namespace fs = std::filesystem;
using quillet::testing::Child;
using quillet::test::TempDir;
using quillet::test::write_text;

constexpr const char* kFakePlaywright =
    "module.exports = { chromium: { name: () => 'chromium', launchPersistentContext() {} } };\n";
constexpr const char* kGoodOutput =
    R"({"type":"runner_ready"}\n{"type":"runtime_checked","version":"v20.1.0","browser":"chromium"}\n)"
    R"({"type":"connector_done"}\n)";

struct CheckRun {
  int exit_code = -1;
  std::vector<std::string> out;  // lines of standard output
  std::vector<std::string> err;  // lines of standard error
};

class ConnectorRuntimeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_);
    fs::create_directories(tmp_);
    // A link, not a copy: the program finds its folder by the path it was started as.
    std::error_code ec;
    fs::create_hard_link(QUILLET_BINARY, program_, ec);
    if (ec) fs::copy_file(QUILLET_BINARY, program_);
    write_text(install_ / "automation-runtime/playwright-core/index.js", kFakePlaywright);
    write_text(dir_ / "elsewhere/index.js", kFakePlaywright);
  }

  // A stand-in Node: answers the version question with `version`, and runs `body`
  // (shell) in place of the bootstrap.
  std::string fake_node(const std::string& name, const std::string& body, const std::string& version = "v20.1.0") {
    const fs::path script = dir_ / name;
    write_text(script, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  CheckRun run(const std::string& program, const std::vector<std::string>& args,
               std::map<std::string, std::string> env) {
    env.emplace("TMPDIR", tmp_.string());
    env.emplace("QUILLET_TEST_RUNTIME_CHECK_DEADLINE_MS", "30000");
    Child child(program, args, env);
    CheckRun result;
    if (!child.started()) return result;
    child.close_stdin();
    while (auto line = child.line(std::chrono::seconds(60))) result.out.push_back(*line);
    while (auto line = child.err_line(std::chrono::seconds(5))) result.err.push_back(*line);
    result.exit_code = child.wait();
    return result;
  }
  CheckRun run_installed(std::map<std::string, std::string> env) {
    return run(program_.string(), {std::string(kRuntimeFlag)}, std::move(env));
  }

  // Every run, good or bad, leaves the temporary folder as it found it.
  void expect_no_work_folder() {
    EXPECT_TRUE(fs::is_empty(tmp_)) << fs::directory_iterator(tmp_)->path();
  }

  static constexpr std::string_view kRuntimeFlag = "--check-connector-runtime";
  TempDir dir_;
  fs::path install_ = dir_ / "install";
  fs::path program_ = install_ / "quillet";
  fs::path tmp_ = dir_ / "tmp";
};

std::string check_error_line(const CheckRun& run) {
  if (run.err.size() != 1) return "<" + std::to_string(run.err.size()) + " error lines>";
  auto parsed = json::parse_json_value(run.err[0]);
  if (!parsed || !parsed->is_object() || parsed->as_object().size() != 1 || !parsed->find("error") ||
      !parsed->find("error")->is_string())
    return "<not an error object: " + run.err[0] + ">";
  return parsed->find("error")->as_string();
}

TEST_F(ConnectorRuntimeCheck, TheSystemNodeRunsTheBuiltInModuleThroughTheBootstrap) {
  ToolSearchContext search;
  search.get_env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  auto node = resolve_node(search, std::stop_token());
  if (!node) QUILLET_SKIP_MISSING("Node 20 or newer: " + node.error());
  auto version_output = run_tool(*node, {"--version"}, std::stop_token(), "cancelled");
  ASSERT_TRUE(version_output.ok()) << version_output.error();
  const std::string version = trim_unicode_whitespace(version_output->stdout_bytes);

  const CheckRun result = run_installed({});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.err.empty()) << result.err[0];
  ASSERT_EQ(result.out.size(), 1u);
  const std::string expected =
      R"({"nodePath":)" + json::write_compact(json::Value(node->string())) + R"(,"playwrightPath":)" +
      json::write_compact(json::Value((install_ / "automation-runtime/playwright-core/index.js").string())) +
      R"(,"runtime":{"type":"runtime_checked","version":)" + json::write_compact(json::Value(version)) +
      R"(,"browser":"chromium"}})";
  EXPECT_EQ(result.out[0], expected);
  expect_no_work_folder();
}

TEST_F(ConnectorRuntimeCheck, TheRuntimeEventIsPassedOnAsTheModuleEmittedIt) {
  // CRLF line ends, a last line without one, and the connector's environment echoed
  // back: the check's own variables and nothing of ours beyond the whitelist. First
  // a flood of warnings, more than a pipe holds: the check must drain it while Node
  // runs, or Node never gets to exit. And a helper left running with the output
  // pipes open must not keep the check waiting for the rest of the output.
  const std::string node = fake_node(
      "node-echo",
      R"SH([ "$1" = -e ] && [ -n "$2" ] || exit 7
sleep 600 &
head -c 1048576 /dev/zero | tr '\0' w >&2
printf '{"type":"runner_ready"}\r\n'
printf '{"type":"runtime_checked","mode":"%s","id":"%s@%s","protocol":"%s","module":%s,"same":%s,"secret":"%s","home":"%s"}\r\n' \
  "$QUILLET_RUN_MODE" "$QUILLET_CONNECTOR_ID" "$QUILLET_CONNECTOR_VERSION" "$QUILLET_PROTOCOL_VERSION" \
  "$(wc -c < "$QUILLET_CONNECTOR_ENTRYPOINT")" \
  "$( [ "$QUILLET_PROFILE_DIR" = "$QUILLET_DIAGNOSTICS_DIR" ] && [ "$(dirname "$QUILLET_CONNECTOR_ENTRYPOINT")" = "$QUILLET_PROFILE_DIR" ] && echo true || echo false)" \
  "${QUILLET_TEST_SECRET:-unset}" "$HOME"
printf '{"type":"connector_done"}')SH");
  const CheckRun result = run_installed({{"QUILLET_NODE_PATH", node}, {"QUILLET_TEST_SECRET", "s3cret"}, {"HOME", "/h"}});
  EXPECT_EQ(result.exit_code, 0) << check_error_line(result);
  ASSERT_EQ(result.out.size(), 1u);
  auto line = json::parse_json_value(result.out[0]);
  ASSERT_TRUE(line.ok()) << result.out[0];
  EXPECT_EQ(json::write_compact(*line->find("runtime")),
            R"({"type":"runtime_checked","mode":"inspect","id":"runtime-check@1.0.0","protocol":"1","module":)" +
                std::to_string(runtime_check_module().size()) + R"(,"same":true,"secret":"unset","home":"/h"})");
  EXPECT_EQ(line->find("nodePath")->as_string(), node);
  expect_no_work_folder();
}

TEST_F(ConnectorRuntimeCheck, EveryFailureIsOneErrorLineAndExitCodeOne) {
  const std::string stray_message = std::string(json::parse_json_value("Warning: stray").error());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;        // the whole message, or its beginning when `prefix`
    bool prefix = false;
    bool bare_runtime = false;  // the installation has no browser runtime beside it
  };
  const std::vector<Case> cases = {
      {"an argument after the flag", {"--check-connector-runtime", "x"}, {}, "--check-connector-runtime takes no arguments"},
      {"Node named but absent",
       {},
       {{"QUILLET_NODE_PATH", (dir_ / "nowhere/node").string()}},
       "quillet:automationNodeMissing"},
      {"Node too old", {}, {{"QUILLET_NODE_PATH", fake_node("node-18", "exit 0", "v18.19.0")}},
       "quillet:automationNodeTooOld|v18.19.0"},
      // The runtime check looks only beside the program, whatever the variable says.
      {"no runtime beside the program",
       {},
       {{"QUILLET_NODE_PATH", fake_node("node-ok", std::string("printf '") + kGoodOutput + "'")},
        {"QUILLET_PLAYWRIGHT_CORE_PATH", (dir_ / "elsewhere/index.js").string()}},
       "quillet:automationPlaywrightRuntimeMissing",
       false,
       true},
      {"a stray line among good events",
       {},
       {{"QUILLET_NODE_PATH",
         fake_node("node-stray", R"(printf '{"type":"runner_ready"}\nWarning: stray\n{"type":"runtime_checked","version":"v20.1.0","browser":"chromium"}\n{"type":"connector_done"}\n')")}},
       stray_message},
      {"an empty line", {}, {{"QUILLET_NODE_PATH", fake_node("node-empty", R"(printf '{"type":"runner_ready"}\n\n')")}},
       std::string(json::parse_json_value("").error())},
      {"exit code 1 after good output",
       {},
       {{"QUILLET_NODE_PATH", fake_node("node-exit1", std::string("printf '") + kGoodOutput + "'; echo boom >&2; exit 1")}},
       "Runtime bootstrap failed: " + std::string(R"({"type":"runner_ready"})") + "\n" +
           R"({"type":"runtime_checked","version":"v20.1.0","browser":"chromium"})" + "\n" +
           R"({"type":"connector_done"})" + "\n; boom\n"},
      {"no closing event",
       {},
       {{"QUILLET_NODE_PATH",
         fake_node("node-unclosed", R"(printf '{"type":"runtime_checked","version":"v20.1.0","browser":"chromium"}\n')")}},
       "Runtime bootstrap failed: " + std::string(R"({"type":"runtime_checked","version":"v20.1.0","browser":"chromium"})") +
           "\n; "},
      {"a Node that hangs",
       {},
       {{"QUILLET_NODE_PATH", fake_node("node-hang", "exec sleep 600")}, {"QUILLET_TEST_RUNTIME_CHECK_DEADLINE_MS", "300"}},
       "Runtime check did not finish: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path program = program_;
    if (c.bare_runtime) fs::remove_all(install_ / "automation-runtime");
    const CheckRun result =
        run(program.string(), c.args.empty() ? std::vector<std::string>{std::string(kRuntimeFlag)} : c.args, c.env);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.out.empty()) << result.out[0];
    if (c.prefix) EXPECT_EQ(check_error_line(result).rfind(c.error, 0), 0u) << check_error_line(result);
    else EXPECT_EQ(check_error_line(result), c.error);
    expect_no_work_folder();
    if (c.bare_runtime) write_text(install_ / "automation-runtime/playwright-core/index.js", kFakePlaywright);
  }
}

}  // namespace
}  // namespace quillet::runner::automation_runner
