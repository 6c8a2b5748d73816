#include "tools/tools.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "lib/utf8.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "platform/process.h"
#include "platform/program_location.h"
#include "platform/unique_fd.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

void add_candidate(std::vector<fs::path>& out, fs::path p) {
  // The resource folder is the program's folder in a normal install: skip repeats.
  for (const auto& seen : out)
    if (seen == p) return;
  out.push_back(std::move(p));
}

void add_path_candidates(std::vector<fs::path>& out, const std::string& name,
                         const ToolSearchContext& context) {
  std::optional<std::string> path = context.get_env ? context.get_env("PATH") : std::nullopt;
  if (!path) return;
  std::string_view rest = *path;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // An empty entry would mean the current folder, which for a windowed
    // program is an accident of how it was started: not searched.
    if (!folder.empty()) add_candidate(out, fs::path(folder) / name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
}

platform::SpawnOptions tool_spawn_options(const ToolRunOptions& run) {
  platform::SpawnOptions options;
  options.error_code = err::toolLaunch;
  options.ignored_signals = ignored_tool_signals(run);
  return options;
}

// Collecting the outputs of a finished run: stdout first; where it fails,
// stderr is not waited for (the child's destructor stops its reader). Every
// failure names the program; a reader that died keeps the code-only form.
Result<ToolOutput> collect_output(platform::ChildProcess& child, const fs::path& program) {
  auto named = [&](Error error) -> Error {
    std::string_view detail = coded_error_detail(error.text);
    if (detail.empty()) return error;
    return Error{coded_error(err::toolLaunch, path_to_text(program) + ": " + std::string(detail))};
  };
  ToolOutput out;
  auto stdout_bytes = child.collect_stdout();
  if (!stdout_bytes) return named(stdout_bytes.take_error());
  out.stdout_bytes = std::move(*stdout_bytes);
  auto stderr_bytes = child.collect_stderr();
  if (!stderr_bytes) return named(stderr_bytes.take_error());
  out.stderr_bytes = std::move(*stderr_bytes);
  return out;
}

}  // namespace

ToolSearchContext process_tool_search_context(const ProgramEnvironment& environment) {
  ToolSearchContext context;
  context.get_env = [kept = std::make_shared<const ProgramEnvironment>(environment)](
                        const std::string& name) { return kept->value(name); };
  context.resource_dir = platform::resource_dir();
  context.program_dir = platform::running_program_dir();
  return context;
}

std::vector<fs::path> tool_candidates(std::string_view file_name, std::string_view env_var,
                                      const ToolSearchContext& context) {
  std::vector<fs::path> out;
  const std::string name(file_name);
  auto env = [&](const std::string& var) -> std::optional<std::string> {
    return context.get_env ? context.get_env(var) : std::nullopt;
  };

  if (auto value = env(std::string(env_var)); value && is_valid_utf8(*value) && !is_blank(*value))
    add_candidate(out, fs::path(*value));
  if (context.resource_dir) add_candidate(out, *context.resource_dir / "tools" / name);
  if (context.program_dir) {
    add_candidate(out, *context.program_dir / "tools" / name);
    add_candidate(out, *context.program_dir / name);
  }
  add_path_candidates(out, name, context);
  return out;
}

std::vector<fs::path> bundled_runtime_candidates(std::string_view file_name, std::string_view env_var,
                                                 const fs::path& bundled,
                                                 const ToolSearchContext& context) {
  std::vector<fs::path> out;
  if (context.get_env) {
    if (auto value = context.get_env(std::string(env_var)); value && !value->empty()) {
      out.emplace_back(*value);
      return out;
    }
  }
  if (context.program_dir) add_candidate(out, *context.program_dir / bundled);
  if (context.resource_dir) add_candidate(out, *context.resource_dir / bundled);
  add_path_candidates(out, std::string(file_name), context);
  return out;
}

bool is_usable_tool_file(const fs::path& candidate) {
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

std::optional<fs::path> locate_tool(std::string_view file_name, std::string_view env_var,
                                    const ToolSearchContext& context) {
  for (auto& candidate : tool_candidates(file_name, env_var, context))
    if (is_usable_tool_file(candidate)) return std::move(candidate);
  return std::nullopt;
}

std::vector<int> ignored_tool_signals(const ToolRunOptions& options) {
  std::vector<int> signals;
  if (options.ignores_file_size_signal) signals.push_back(SIGXFSZ);
  return signals;
}

Result<ToolOutput> run_tool(const fs::path& program, const std::vector<std::string>& args,
                            std::stop_token stop, std::string_view cancel_text, const ToolRunOptions& options) {
  if (stop.stop_requested()) return fail(std::string(cancel_text));
  // The stop request wakes the waits below through this descriptor.
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(coded_error(err::toolLaunch, path_error_text(program, errno)));
  auto child = QTRY(platform::ChildProcess::spawn(program, args, tool_spawn_options(options)));
  // Registered once the child exists: a stop asked for since the check above runs
  // it at once. It also cuts short the wait for the outputs, which something the
  // tool left running may hold open long after the tool itself has ended.
  std::stop_callback on_stop(stop, [&] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
    child.abandon_outputs();
  });
  for (;;) {
    if (stop.stop_requested()) {
      child.terminate();
      return fail(std::string(cancel_text));
    }
    // Left unreaped, so that a stop still reaches what the tool left in its group.
    auto exited = child.peek_exited();
    if (!exited) {
      // Not knowing whether the child runs is no reason to leave it running.
      child.terminate();
      return exited.take_error();
    }
    if (*exited) break;
    child.wait_for_end_or(wake.get());
  }
  Result<ToolOutput> out = collect_output(child, program);
  // Abandoned outputs are cut short: the stop decides, whatever they hold.
  if (stop.stop_requested()) {
    child.terminate();
    return fail(std::string(cancel_text));
  }
  if (!out) return out;
  out->status = QTRY(child.wait());
  if (const int signal = child.end_signal())
    return fail_coded(err::toolFailed, path_to_text(program) + ": " + platform::signal_end_text(signal));
  return out;
}

ToolStatus tool_status(const ToolSearchContext& context) {
  ToolStatus status;
  status.ffmpeg_available = locate_tool(kFfmpegFileName, kFfmpegPathVar, context).has_value();
  status.ffprobe_available = locate_tool(kFfprobeFileName, kFfprobePathVar, context).has_value();
  status.exiftool_available = locate_tool(kExiftoolFileName, kExiftoolPathVar, context).has_value();
  return status;
}

}  // namespace quillet
