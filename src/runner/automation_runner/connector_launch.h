#pragma once
// Building and starting the Node child of one connector run: its folders, the
// runtimes it asks for, its command line and an environment built from nothing
// but a short list of the program's own variables and the run's variables.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/automation_runner/run_mode.h"
#include "runner/automation_runner/run_owner.h"
#include "runner/automation_runner/runner_state.h"
#include "lib/result.h"
#include "models/automation/resolved_connector.h"
#include "platform/process.h"
#include "tools/tools.h"

namespace quillet::runner::automation_runner {

// The Gemini web connector: its sessions are lanes, one per Gemini web account.
inline constexpr std::string_view kGeminiWebConnector = "gemini-web";
inline constexpr std::string_view kPlaywrightCorePathVar = "QUILLET_PLAYWRIGHT_CORE_PATH";
inline constexpr std::string_view kBundledPlaywrightPath = "automation-runtime/playwright-core/index.js";

struct ConnectorRunRequest {
  RunMode mode = RunMode::login;
  models::ResolvedConnector connector;
  std::filesystem::path profile_dir;
  std::filesystem::path diagnostics_dir;
  std::optional<RunMode> run_mode_override;  // a browser batch runs as "job"
  std::optional<std::string> job_id;
  std::optional<std::filesystem::path> job_path;
  std::optional<std::pair<std::string, std::string>> extra_variable;
  std::optional<std::string> transfer_profile_id;
  std::optional<std::string> account_id;
  std::optional<LaneAccount> lane_account;
  // Whose job the run carries out; none for a login, and for the AI side's runs
  // whose messages go to the runner's owners of unowned runs.
  std::shared_ptr<RunOwner> owner;
};

// What the launch takes from the program around it.
struct LaunchContext {
  ToolSearchContext search;  // the program's (Services::tools())
  std::uint32_t host_transfer_parallelism = 1;  // the host-transfer setting, 1..10
};

// The run time limit of a request's mode (not the override) and capabilities.
std::uint64_t run_timeout_ms(RunMode mode, const std::vector<std::string>& capabilities);

// The shared Playwright runtime's index.js: the override (a folder gets index.js),
// else the bundled copy beside the program, then in the resource folder. Never
// node_modules of the working folder or its parent: a folder someone else may
// write to would decide what code every connector loads.
std::optional<std::filesystem::path> find_playwright_runtime(const ToolSearchContext& search);

// The program's own variables a connector child gets ("NAME=value"), each one
// that is set: the platform's locations, PATH, the user's home, name, language
// and temporary folder, and what a browser needs to reach the display.
void copy_connector_env(const std::function<std::optional<std::string>(const std::string&)>& get_env,
                        std::vector<std::string>& out);

struct ConnectorCommand {
  std::filesystem::path program;  // Node
  std::vector<std::string> args;  // "-e", the bootstrap
  std::filesystem::path working_dir;
  std::vector<std::string> environment;
  std::optional<std::filesystem::path> transfer_csv_dir;
  bool host_transfer = false;
  bool identity_check = false;
  std::uint64_t timeout_ms = 0;
};

// Creates the run's folders and finds what the connector asks for; nothing is
// started. Errors: automationRunnerStart|<text> (folders), those of resolve_node
// (which `stop` cuts short), automationPlaywrightRuntimeMissing.
Result<ConnectorCommand> prepare_connector_command(const ConnectorRunRequest& request,
                                                   const LaunchContext& context, std::stop_token stop);

// Starts the child in a process group of its own with pipes on all three streams.
// Errors: automationRunnerStart|<text>.
Result<platform::ChildProcess> spawn_connector(const ConnectorCommand& command);

}  // namespace quillet::runner::automation_runner
