#pragma once
// Everything done around an ExifTool process, so that the readers and writers only
// choose arguments and interpret the answer: the one-shot run over an argument
// file, the error text of a failed run, and the long batch run whose "-progress"
// lines become progress counts.
//
// ExifTool is always started directly (never through a shell); its temporary
// files lie in the system's temporary folder, named by lib/tool_run_files.h with a
// fresh id and the writer's pid, so concurrent runs never share one and a start
// removes what killed runs left.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error_codes.h"
#include "lib/result.h"
#include "tools/tools.h"

namespace quillet::media::exiftool {

// Called with a phase name, the files completed, the files in the step and the
// file being worked on (when known). An empty function reports nothing.
using ProgressReporter =
    std::function<void(std::string_view phase, std::uint64_t completed, std::uint64_t total,
                       const std::optional<std::string>& current_file)>;

// The ExifTool executable, or the caller's code without detail when none is found.
Result<std::filesystem::path> locate_exiftool(const ToolSearchContext& tools, ErrorCode missing);

// Writes each argument and a line feed to a fresh argument file, runs
// `exiftool -charset filename=UTF8 -@ <file>` to its end and removes the file. The
// exit code is the caller's business; a run that a signal ends is run_tool's
// `toolFailed` error naming it. An argument with CR or LF cannot be written
// as one line: `exiftoolArgsNewline`, and nothing is written or started. A stop
// kills ExifTool at once (a file it was writing keeps its old bytes: ExifTool
// renames a finished copy over it) and gives `automationPreparationCancelled`.
Result<ToolOutput> write_exiftool_args_file(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments, std::stop_token stop);

// The error text of a run that ended with a non-zero exit code: its standard error
// with white space collapsed, cut to 400 characters plus "…"; `toolFailed|ExifTool`
// when nothing is left.
std::string exiftool_failure_message(std::string_view stderr_bytes);

// What ExifTool's standard error gives as its reason for not writing the file at
// `path`, or none: the first line that ends in the whole path after " - " or "to ",
// whatever its wording, a line that is a warning only when no other names the
// file. The reason is the line without a leading "Error: " and, after " - ", without
// the path: "Error: Error creating file - <path>" gives "Error creating file",
// "Error renaming temporary file to <path>" is kept whole.
std::optional<std::string> exiftool_file_error(std::string_view stderr_bytes, std::string_view path);

// (n, total) of a line "======== <file> [<n>/<total>]", or none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_exiftool_progress_counts(
    std::string_view line);
// The <file> of such a line, or none.
std::optional<std::string> exiftool_progress_file_name(std::string_view line);

struct ProgressRunResult {
  int exit_code = 0;   // 128 + the signal number for a run a signal ended
  int end_signal = 0;  // the signal that ended ExifTool, 0 when it exited
  std::string stderr_bytes;
  std::uint64_t last_reported = 0;  // the last completed count the reporter saw
};

// Runs ExifTool with the arguments on its command line, started as
// kExiftoolRunOptions says, like every ExifTool run; standard error drained on
// a reader thread while the progress lines of standard output are read here. A
// count is reported only when it grows; counts are capped at `expected` and a total
// of 0 or above `expected` reads as `expected`. The child is killed and reaped on
// every error path, and at once when `stop` fires (`automationPreparationCancelled`;
// the files written so far stay written, the one being written keeps its old bytes).
Result<ProgressRunResult> run_exiftool_with_progress(const std::filesystem::path& executable,
                                                     const std::vector<std::string>& arguments,
                                                     std::string_view phase, std::uint64_t expected,
                                                     const ProgressReporter& reporter, std::stop_token stop);

}  // namespace quillet::media::exiftool
