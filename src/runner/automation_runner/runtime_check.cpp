#include "runner/automation_runner/runtime_check.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runner/automation_runner/bootstrap.h"
#include "runner/automation_runner/connector_launch.h"
#include "runner/automation_runner/node_runtime.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "lib/never_stopped.h"
#include "lib/read_file.h"
#include "lib/result.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "platform/process.h"
#include "platform/program_location.h"
#include "tools/tools.h"

namespace quillet::runner::automation_runner {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kRuntimeCheckDeadline{30'000};
constexpr std::chrono::milliseconds kRuntimeCheckPoll{50};

std::chrono::milliseconds runtime_check_deadline(const ProgramEnvironment& environment) {
#if QUILLET_TEST_BUILD
  // Test builds only: a hanging Node need not hold a test for the full half minute.
  if (const char* value = environment.find("QUILLET_TEST_RUNTIME_CHECK_DEADLINE_MS"); value && *value)
    return std::chrono::milliseconds(std::strtoll(value, nullptr, 10));
#else
  static_cast<void>(environment);
#endif
  return kRuntimeCheckDeadline;
}

void add_check_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  env.push_back(std::string(name) + "=" + std::string(value));
}

Status write_check_module(const fs::path& file) {
  std::FILE* out = std::fopen(file.c_str(), "wbx");
  if (!out) return fail(path_error_text(file, errno));
  const std::string_view text = runtime_check_module();
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const int write_errno = errno;
  if (std::fclose(out) != 0 || !written) return fail(path_error_text(file, written ? errno : write_errno));
  return {};
}

// Standard output as lines (LF, one CR before it dropped; a last line without LF
// counts when it is not empty), each one JSON value.
Result<std::vector<json::Value>> read_check_events(const std::string& text) {
  std::vector<json::Value> events;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool terminated = end != std::string::npos;
    if (!terminated) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (!terminated && line.empty()) break;
    events.push_back(QTRY(json::parse_json_value(line)));
  }
  return events;
}

bool is_check_event(const json::Value& event, std::string_view type) {
  if (!event.is_object()) return false;
  const json::Value* found = event.find("type");
  return found && found->is_string() && found->as_string() == type;
}

// Runs the built-in module in `work_dir` (which it creates); the success line's object.
Result<json::Value> run_runtime_check(const fs::path& work_dir, const ProgramEnvironment& environment) {
  const auto runtime_check_env = [&environment](const std::string& name) { return environment.value(name); };
  ToolSearchContext search;
  search.get_env = runtime_check_env;
  search.program_dir = platform::running_program_dir();
  // The maintenance mode has no window whose closing could cut it short.
  const fs::path node = QTRY(resolve_node(search, never_stopped()));

  const std::optional<fs::path> program = platform::running_program_path();
  if (!program) return fail("Executable path unavailable: /proc/self/exe cannot be read");
  const fs::path program_dir = program->parent_path();
  if (program_dir.empty()) return fail("Executable directory missing");
  // Only the runtime beside the program counts: the check is about this installation.
  const fs::path playwright = program_dir / kBundledPlaywrightPath;
  if (!is_regular_file_quiet(playwright)) return fail_code_only(err::automationPlaywrightRuntimeMissing);

  std::error_code ec;
  fs::create_directory(work_dir, ec);
  if (ec) return fail(path_error_text(work_dir, ec));
  const fs::path module = work_dir / "check.mjs";
  QTRY(write_check_module(module));

  std::vector<std::string> env;
  copy_connector_env(runtime_check_env, env);
  add_check_variable(env, "QUILLET_CONNECTOR_ENTRYPOINT", path_to_text(module));
  add_check_variable(env, kPlaywrightCorePathVar, path_to_text(playwright));
  add_check_variable(env, "QUILLET_RUN_MODE", "inspect");
  add_check_variable(env, "QUILLET_PROTOCOL_VERSION", "1");
  add_check_variable(env, "QUILLET_CONNECTOR_ID", "runtime-check");
  add_check_variable(env, "QUILLET_CONNECTOR_VERSION", "1.0.0");
  add_check_variable(env, "QUILLET_PROFILE_DIR", path_to_text(work_dir));
  add_check_variable(env, "QUILLET_DIAGNOSTICS_DIR", path_to_text(work_dir));

  platform::SpawnOptions options;
  options.error_code = err::automationRunnerStart;
  options.stdin_mode = platform::Stdio::Null;
  options.environment = std::move(env);
  platform::ChildProcess child =
      QTRY(platform::ChildProcess::spawn(node, {"-e", std::string(connector_bootstrap_script())}, options));

  const auto deadline = std::chrono::steady_clock::now() + runtime_check_deadline(environment);
  for (;;) {
    Result<bool> exited = child.peek_exited();
    if (!exited) {
      child.terminate();
      return fail("Runtime check did not finish: " + std::string(exited.error()));
    }
    if (*exited) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      child.terminate();
      return fail("Runtime check did not finish: Node was still running when the time ran out");
    }
    child.wait_for_change(kRuntimeCheckPoll);
  }
  // Whatever Node left running in its group would hold the output pipes open, and
  // the collection below would wait for it forever.
  child.kill();
  const int exit_code = QTRY(child.wait());
  const std::string out = utf8_lossy(QTRY(child.collect_stdout()));
  const std::string err = utf8_lossy(QTRY(child.collect_stderr()));

  const std::vector<json::Value> events = QTRY(read_check_events(out));
  const json::Value* checked = nullptr;
  bool done = false;
  for (const json::Value& event : events) {
    if (!checked && is_check_event(event, "runtime_checked")) checked = &event;
    done = done || is_check_event(event, "connector_done");
  }
  if (!checked || exit_code != 0 || !done) return fail("Runtime bootstrap failed: " + out + "; " + err);

  json::Object result;
  result.insert("nodePath", json::Value(path_to_text(node)));
  result.insert("playwrightPath", json::Value(path_to_text(playwright)));
  result.insert("runtime", *checked);
  return json::Value(std::move(result));
}

}  // namespace

RuntimeCheckOutcome check_connector_runtime(const std::vector<std::string>& args,
                                            const ProgramEnvironment& environment) {
  if (args.size() < 2 || args[1] != kRuntimeCheckFlag) return {};

  std::error_code ec;
  std::optional<fs::path> work_dir;
  Result<json::Value> result = [&]() -> Result<json::Value> {
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return fail(io_error_to_string(ec));
    work_dir = temp / ("quillet-runtime-check-" + new_uuid_v4());
    if (args.size() != 2) return fail(std::string(kRuntimeCheckFlag) + " takes no arguments");
    return run_runtime_check(*work_dir, environment);
  }();
  if (work_dir && fs::is_directory(*work_dir, ec)) fs::remove_all(*work_dir, ec);

  if (result) {
    const std::string line = json::write_compact(*result) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {true, false};
  }
  json::Object failure;
  failure.insert("error", json::Value(std::string(result.error())));
  const std::string line = json::write_compact(json::Value(std::move(failure))) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return {true, true};
}

}  // namespace quillet::runner::automation_runner
