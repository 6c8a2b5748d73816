#include "runner/automation_runner/connector_launch.h"

#include <algorithm>

#include "runner/automation_runner/bootstrap.h"
#include "runner/automation_runner/node_runtime.h"
#include "lib/errors.h"
#include "lib/read_file.h"
#include "lib/text.h"

namespace quillet::runner::automation_runner {

namespace fs = std::filesystem;

namespace {

// The platform's own names first, then what a Unix desktop session needs.
constexpr std::string_view kInheritedVariables[] = {
    "SystemRoot", "WINDIR", "TEMP", "TMP", "PATH", "PATHEXT", "ProgramFiles", "ProgramFiles(x86)",
    "LOCALAPPDATA", "APPDATA", "USERPROFILE", "HOME", "USER", "LANG", "LC_ALL", "TMPDIR",
    "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"};

bool has_capability(const std::vector<std::string>& capabilities, std::string_view name) {
  return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

Status create_run_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail_coded(err::automationRunnerStart, path_error_text(folder, ec));
  return {};
}

void add_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry(name);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
}

}  // namespace

std::uint64_t run_timeout_ms(RunMode mode, const std::vector<std::string>& capabilities) {
  const RunModeRow& row = run_mode_row(mode);
  if (row.long_when_capable && has_capability(capabilities, kLongProcessingCapability)) return kLongRunMs;
  return row.time_limit_ms;
}

std::optional<fs::path> find_playwright_runtime(const ToolSearchContext& search) {
  if (search.get_env) {
    if (auto value = search.get_env(std::string(kPlaywrightCorePathVar)); value && !value->empty()) {
      fs::path p(*value);
      std::error_code ec;
      if (fs::is_directory(p, ec)) p /= "index.js";
      if (is_regular_file_quiet(p)) return p;
    }
  }
  if (search.program_dir && is_regular_file_quiet(*search.program_dir / kBundledPlaywrightPath))
    return *search.program_dir / kBundledPlaywrightPath;
  if (search.resource_dir && is_regular_file_quiet(*search.resource_dir / kBundledPlaywrightPath))
    return *search.resource_dir / kBundledPlaywrightPath;
  return std::nullopt;
}

void copy_connector_env(const std::function<std::optional<std::string>(const std::string&)>& get_env,
                        std::vector<std::string>& out) {
  if (!get_env) return;
  for (std::string_view name : kInheritedVariables)
    if (auto value = get_env(std::string(name))) add_variable(out, name, *value);
}

Result<ConnectorCommand> prepare_connector_command(const ConnectorRunRequest& request,
                                                   const LaunchContext& context, std::stop_token stop) {
  const auto& connector = request.connector;
  const auto& caps = connector.capabilities;
  QTRY(create_run_folder(request.profile_dir));
  QTRY(create_run_folder(request.diagnostics_dir));

  ConnectorCommand command;
  command.program = QTRY(resolve_node(context.search, std::move(stop)));

  std::optional<fs::path> playwright;
  if (has_capability(caps, "playwright-runtime-v1")) {
    playwright = find_playwright_runtime(context.search);
    if (!playwright) return fail_code_only(err::automationPlaywrightRuntimeMissing);
  }
  command.host_transfer = has_capability(caps, "host-transfer-v1");
  std::optional<fs::path> ffmpeg, ffprobe;
  if (has_capability(caps, "media-tools-v1")) {
    ffmpeg = locate_tool(kFfmpegFileName, kFfmpegPathVar, context.search);
    ffprobe = locate_tool(kFfprobeFileName, kFfprobePathVar, context.search);
  }
  const bool destination_run = request.mode == RunMode::destination_run;
  if (command.host_transfer && destination_run && has_capability(caps, "host-transfer-csv-v1")) {
    fs::path folder = request.diagnostics_dir / "transfer-csv";
    QTRY(create_run_folder(folder));
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) return fail_coded(err::automationRunnerStart, path_error_text(folder, ec));
    command.transfer_csv_dir = std::move(canonical);
  }
  command.identity_check = destination_run && has_capability(caps, "destination-account-identity-v1");

  command.args = {"-e", std::string(connector_bootstrap_script())};
  command.working_dir = connector.package_dir;
  command.timeout_ms = run_timeout_ms(request.mode, caps);

  auto& env = command.environment;
  copy_connector_env(context.search.get_env, env);
  add_variable(env, "QUILLET_CONNECTOR_ENTRYPOINT", path_to_text(connector.entrypoint));
  add_variable(env, "QUILLET_RUN_MODE", run_mode_name(request.run_mode_override.value_or(request.mode)));
  add_variable(env, "QUILLET_PROTOCOL_VERSION", std::to_string(connector.protocol_version));
  add_variable(env, "QUILLET_CONNECTOR_ID", connector.id);
  add_variable(env, "QUILLET_CONNECTOR_VERSION", connector.version);
  add_variable(env, "QUILLET_PROFILE_DIR", path_to_text(request.profile_dir));
  add_variable(env, "QUILLET_DIAGNOSTICS_DIR", path_to_text(request.diagnostics_dir));
  if (request.job_path) add_variable(env, "QUILLET_JOB_PATH", path_to_text(*request.job_path));
  if (playwright) add_variable(env, kPlaywrightCorePathVar, path_to_text(*playwright));
  if (ffmpeg) add_variable(env, "QUILLET_MEDIA_FFMPEG", path_to_text(*ffmpeg));
  if (ffprobe) add_variable(env, "QUILLET_MEDIA_FFPROBE", path_to_text(*ffprobe));
  if (command.host_transfer) {
    add_variable(env, "QUILLET_HOST_TRANSFER", "1");
    add_variable(env, "QUILLET_HOST_TRANSFER_PARALLELISM", std::to_string(context.host_transfer_parallelism));
    if (command.transfer_csv_dir) add_variable(env, "QUILLET_HOST_TRANSFER_CSV", "1");
    if (request.transfer_profile_id) add_variable(env, "QUILLET_TRANSFER_PROFILE_ID", *request.transfer_profile_id);
  }
  if (command.identity_check) add_variable(env, "QUILLET_HOST_IDENTITY", "1");
  if (request.extra_variable) add_variable(env, request.extra_variable->first, request.extra_variable->second);
  return command;
}

Result<platform::ChildProcess> spawn_connector(const ConnectorCommand& command) {
  platform::SpawnOptions options;
  options.error_code = err::automationRunnerStart;
  options.stdin_mode = platform::Stdio::Pipe;
  options.stdout_mode = platform::Stdio::Pipe;
  options.stderr_mode = platform::Stdio::Pipe;
  options.working_dir = command.working_dir;
  options.environment = command.environment;
  return platform::ChildProcess::spawn(command.program, command.args, options);
}

}  // namespace quillet::runner::automation_runner
