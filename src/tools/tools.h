#pragma once
// The outside command-line tools (ffmpeg, ffprobe, ExifTool): finding their
// executables, and running them until they end or a stop cuts them short.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/program_environment.h"
#include "lib/result.h"

namespace quillet {

inline constexpr std::string_view kFfmpegFileName = "ffmpeg";
inline constexpr std::string_view kFfmpegPathVar = "QUILLET_FFMPEG_PATH";
inline constexpr std::string_view kFfprobeFileName = "ffprobe";
inline constexpr std::string_view kFfprobePathVar = "QUILLET_FFPROBE_PATH";
inline constexpr std::string_view kExiftoolFileName = "exiftool";
inline constexpr std::string_view kExiftoolPathVar = "QUILLET_EXIFTOOL_PATH";
// Ghostscript, the PostScript interpreter behind EPS rendering.
inline constexpr std::string_view kGhostscriptFileName = "gs";
inline constexpr std::string_view kGhostscriptPathVar = "QUILLET_GS_PATH";

// What a finished tool left: both outputs undecoded, and its exit code.
struct ToolOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t status = 0;
};

struct ToolStatus {
  bool ffmpeg_available = false;
  bool ffprobe_available = false;
  bool exiftool_available = false;
};
QUILLET_JSON_RECORD(ToolStatus);

// Where the search looks; process_tool_search_context() gives the real one.
struct ToolSearchContext {
  std::function<std::optional<std::string>(const std::string& name)> get_env;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> program_dir;
};

// The program's own search: the variables of `environment`, the resource folder and
// the program's folder.
ToolSearchContext process_tool_search_context(const ProgramEnvironment& environment);

// Candidate paths in search order: the variable's value (when it is valid UTF-8
// and not blank; used untrimmed), <resource dir>/tools/<name>, <program dir>/tools/<name>,
// <program dir>/<name>, then <folder>/<name> for each non-empty folder of PATH.
std::vector<std::filesystem::path> tool_candidates(std::string_view file_name,
                                                   std::string_view env_var,
                                                   const ToolSearchContext& context);

// Candidates of a runtime that ships in a folder of its own (Node): the variable's
// value alone when it is set and not empty (nothing else is then tried, so an
// override that points nowhere is an error rather than a silent fallback);
// otherwise <program dir>/<bundled>, <resource dir>/<bundled>, then
// <folder>/<file name> for each non-empty folder of PATH.
std::vector<std::filesystem::path> bundled_runtime_candidates(std::string_view file_name,
                                                              std::string_view env_var,
                                                              const std::filesystem::path& bundled,
                                                              const ToolSearchContext& context);

// A candidate is usable when it is a regular file (links followed) that we may execute.
bool is_usable_tool_file(const std::filesystem::path& candidate);

// The first usable candidate, or none. Searches afresh on every call; the real
// search passes process_tool_search_context().
std::optional<std::filesystem::path> locate_tool(std::string_view file_name, std::string_view env_var,
                                                 const ToolSearchContext& context);

// How a tool starts, beyond what every run shares: every signal at its default
// and none blocked, but for the ones asked for here.
struct ToolRunOptions {
  // SIGXFSZ ignored: a write past the file-size limit fails with its error
  // (EFBIG), which the tool handles like any failed write, instead of ending it.
  bool ignores_file_size_signal = false;
};

// ExifTool writes a file as a copy beside it, "<file>_exiftool_tmp", renamed over
// the file once whole. Ended by SIGXFSZ it would leave that copy behind and say
// nothing; with the signal ignored it says which file it could not write ("Error
// writing output file - <file>") and removes the copy. The other tools (ffmpeg,
// ffprobe, Ghostscript, Node) write only files of ours, which their callers
// remove: a signal that ends one of them is told by the run's error. SIGPIPE stays
// at its default for every tool, so that one whose reader has gone ends.
inline constexpr ToolRunOptions kExiftoolRunOptions{.ignores_file_size_signal = true};

// The signals a child starts with ignored under `options`.
std::vector<int> ignored_tool_signals(const ToolRunOptions& options);

// Runs the tool until it ends and its outputs close, or until a stop is asked for:
// the tool (and what it started) is then killed and reaped at once, and the result
// is `cancel_text` as the error, unchanged. A stop already asked for starts
// nothing. Standard input is /dev/null. Errors (code `toolLaunch`): "<path>:
// <system text>"; an output reader that died: "quillet:toolLaunch". A tool that a
// signal ends, other than by the stop, is `toolFailed|<path>: ended by signal <n>
// (<description>)`, whatever it printed.
Result<ToolOutput> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::stop_token stop, std::string_view cancel_text, const ToolRunOptions& options = {});

// Which of the three tools can be found now.
ToolStatus tool_status(const ToolSearchContext& context);

}  // namespace quillet
