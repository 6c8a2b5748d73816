/*
 * Runs ExifTool as a child process in two ways and turns what it prints into values. The one-shot
 * run passes its arguments through a temporary file and leaves the process to run_tool. The long
 * run spawns the child here and reads its standard output line by line, so that counts reach the
 * reporter while ExifTool still works. The text functions keep no state: some pick apart progress
 * lines, the others look for a reason in standard error once a run is over. A non-zero exit code
 * of the long run is handed back as data, not as an error.
 */
#include "media/exiftool/exiftool_runner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "lib/errors.h"
#include "lib/text.h"
#include "lib/tool_run_files.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace quillet::media::exiftool {

namespace fs = std::filesystem;

namespace {

// Counted in Unicode characters, not bytes, and without the ellipsis that a cut adds.
constexpr size_t kMessageLimit = 400;
constexpr size_t kReadBuffer = 8 * 1024;

// Takes the error code and drops it, so that a failed removal never replaces the result the caller
// is about to return.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// "+"? digits, nothing else, no overflow.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  // `digits` is a view into this string, which therefore has to live until the parse is over.
  std::string trimmed = trim_unicode_whitespace(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  // from_chars takes no leading '+', hence the strip above. It reports a number beyond 64 bits
  // instead of wrapping: 18446744073709551616 gives none.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The detail of a coded error with the "<program>: " that process errors lead with removed.
std::string without_program(std::string_view error, const fs::path& program) {
  std::string_view detail = coded_error_detail(error);
  const std::string prefix = path_to_text(program) + ": ";
  if (detail.substr(0, prefix.size()) == prefix) detail.remove_prefix(prefix.size());
  return std::string(detail);
}

}  // namespace

Result<fs::path> locate_exiftool(const ToolSearchContext& tools, ErrorCode missing) {
  if (auto found = locate_tool(kExiftoolFileName, kExiftoolPathVar, tools)) return std::move(*found);
  return fail_code_only(missing);
}

Result<ToolOutput> write_exiftool_args_file(const fs::path& executable,
                                            const std::vector<std::string>& arguments, std::stop_token stop) {
  // The size is summed while the arguments are checked, so a bad one is found before any file
  // exists. {"-n", "a.jpg"} counts 3 + 6 = 9 bytes, line feeds included.
  size_t size = 0;
  for (const std::string& arg : arguments) {
    if (arg.find_first_of("\r\n") != std::string::npos)
      return fail_code_only(err::exiftoolArgsNewline);
    size += arg.size() + 1;
  }
  const fs::path args_path = new_tool_run_file_path(ToolRunFile::exiftool_args);
  std::string content;
  content.reserve(size);
  for (const std::string& arg : arguments) content.append(arg).push_back('\n');
  // A write that failed halfway may have left part of the file, so it is removed on this path too.
  if (Status written = platform::write_whole_file(args_path, content, err::exiftoolArgsFile); !written) {
    remove_quietly(args_path);
    return written.take_error();
  }
  // Just these four words go on the command line; the caller's arguments, however many, do not
  // count against the system's limit on its length.
  const std::vector<std::string> run_args = {"-charset", "filename=UTF8", "-@", path_to_text(args_path)};
  Result<ToolOutput> run = run_tool(executable, run_args, stop,
                                    coded_error_code_only(err::automationPreparationCancelled), kExiftoolRunOptions);
  // ExifTool reads the file while it runs, so the removal waits for run_tool to return; it then
  // serves success, failure and a stop alike.
  remove_quietly(args_path);
  return run;
}

// White space is collapsed before the count, so runs of blanks do not use up the limit. A text of
// exactly 400 characters comes back whole; one of 401 is cut to 400 and gets the ellipsis.
std::string exiftool_failure_message(std::string_view stderr_bytes) {
  std::string text = collapse_whitespace(stderr_bytes);
  if (text.empty()) return coded_error(err::toolFailed, "ExifTool");
  if (utf8_scalar_count(text) <= kMessageLimit) return text;
  return std::string(utf8_prefix(text, kMessageLimit)) + "\u2026";
}

std::optional<std::string> exiftool_file_error(std::string_view stderr_bytes, std::string_view path) {
  constexpr std::string_view kError = "Error: ";
  std::optional<std::string> warning;
  // Every line ends with an empty path, so an empty one must match nothing.
  while (!stderr_bytes.empty() && !path.empty()) {
    const size_t end = stderr_bytes.find('\n');
    std::string_view line = stderr_bytes.substr(0, end);
    stderr_bytes.remove_prefix(end == std::string_view::npos ? stderr_bytes.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The end alone is not proof: for "/a/x.jpg", a line ending in " - /b/a/x.jpg" passes here,
    // but what is left before it ends in "/b", and the line is skipped below.
    if (!line.ends_with(path)) continue;
    const std::string_view before = line.substr(0, line.size() - path.size());
    std::string_view reason;
    if (before.ends_with(" - ")) {
      // "<reason> - <path>": the path only says which file.
      reason = before.substr(0, before.size() - 3);
    } else if (before == "to " || before.ends_with(" to ")) {
      // "Error renaming temporary file to <path>": the path is part of the sentence.
      reason = line;
    } else {
      continue;
    }
    if (reason.starts_with(kError)) reason.remove_prefix(kError.size());
    if (trim_unicode_whitespace(reason).empty()) continue;
    // A warning leaves the file written; only without an error does it say why not.
    if (!reason.starts_with("Warning")) return std::string(reason);
    // The first warning is kept while the search goes on, since a later line may hold an error,
    // which wins.
    if (!warning) warning = std::string(reason);
  }
  return warning;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_exiftool_progress_counts(
    std::string_view line) {
  // Searching from the right keeps brackets in a file name out of the way: "======== a[1].jpg
  // [3/12]" gives "3/12", so 3 and 12. With no counts at the end, "a[1].jpg" leaves "1", which has
  // no slash, and the answer is none.
  size_t close = line.rfind(']');
  if (close == std::string_view::npos) return std::nullopt;
  size_t open = line.rfind('[', close);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view inside = line.substr(open + 1, close - open - 1);
  size_t slash = inside.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto n = parse_count(inside.substr(0, slash));
  auto total = parse_count(inside.substr(slash + 1));
  if (!n || !total) return std::nullopt;
  return std::pair{*n, *total};
}

// Cuts at the last '[' without checking that counts follow, so report_line calls it only after the
// counts have parsed.
std::optional<std::string> exiftool_progress_file_name(std::string_view line) {
  size_t open = line.rfind('[');
  if (open == std::string_view::npos) return std::nullopt;
  std::string name = trim_unicode_whitespace(line.substr(0, open));
  if (name.size() >= 8 && name.compare(0, 8, "========") == 0)
    name = trim_unicode_whitespace(std::string_view(name).substr(8));
  if (name.empty()) return std::nullopt;
  return name;
}

namespace {

// Reports the counts of one progress line; `last` is the last completed count reported.
void report_line(std::string_view line, std::string_view phase, std::uint64_t expected,
                 const ProgressReporter& reporter, std::uint64_t& last) {
  // A line that is not UTF-8 names no file we could show: it gives no progress.
  if (!is_valid_utf8(line)) return;
  auto counts = parse_exiftool_progress_counts(line);
  if (!counts) return;
  // With 10 expected and 4 reported last, "[12/12]" is reported as 10 of 10, while a repeated
  // "[4/10]" is dropped below.
  const std::uint64_t completed = std::min(counts->first, expected);
  if (completed <= last) return;
  const std::uint64_t total =
      counts->second == 0 || counts->second > expected ? expected : counts->second;
  if (reporter) reporter(phase, completed, total, exiftool_progress_file_name(line));
  // Moves on even when the reporter is empty, so the run's last_reported is filled in either way.
  last = completed;
}

}  // namespace

Result<ProgressRunResult> run_exiftool_with_progress(const fs::path& executable,
                                                     const std::vector<std::string>& arguments,
                                                     std::string_view phase, std::uint64_t expected,
                                                     const ProgressReporter& reporter, std::stop_token stop) {
  if (stop.stop_requested()) return fail_code_only(err::automationPreparationCancelled);
  platform::SpawnOptions options;
  options.error_code = err::toolLaunch;
  options.ignored_signals = ignored_tool_signals(kExiftoolRunOptions);
  options.stdin_mode = platform::Stdio::Null;
  options.stdout_mode = platform::Stdio::Pipe;
  // Standard error has to be drained while this thread reads standard output: a child blocked on a
  // full error pipe would never end its output.
  options.stderr_mode = platform::Stdio::Collect;
  platform::ChildProcess child = QTRY(platform::ChildProcess::spawn(executable, arguments, options));

  ProgressRunResult result;
  {
    // Leaving this block destroys the stop callback first, waiting for one that is running on
    // another thread, and then closes the pipe. Only after that may the child be waited for.
    platform::UniqueFd out(child.take_stdout_fd());
    // The kill ends the output too, so the reading below ends with it. Left before
    // the child is reaped: the group it signals is still this child's.
    std::stop_callback on_stop(stop, [&child] { child.kill(); });
    // Holds the unfinished end of the output between reads: "[3/1" stays here until "2]" and its
    // line feed arrive.
    std::string pending;
    char buffer[kReadBuffer];
    for (;;) {
      ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the reading; closing our end lets a child still writing
      // finish instead of blocking on a full pipe.
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        report_line(line, phase, expected, reporter, result.last_reported);
      }
      // The line views point into `pending`, so it is shortened only after all lines of this read
      // have been reported.
      pending.erase(0, start);
    }
    // The last line may come without a line feed; it still counts.
    if (!pending.empty()) {
      std::string_view line = pending;
      if (line.back() == '\r') line.remove_suffix(1);
      report_line(line, phase, expected, reporter, result.last_reported);
    }
  }

  // Tested before the exit status, so that a killed child reads as a cancelled run and not as one
  // ended by a signal. A child that finished just before the stop is reported as cancelled as
  // well.
  if (stop.stop_requested()) {
    child.terminate();
    return fail_code_only(err::automationPreparationCancelled);
  }
  Result<int> status = child.wait();
  if (!status) return fail_coded(err::exiftoolWait, without_program(status.error(), executable));
  result.exit_code = *status;
  result.end_signal = child.end_signal();
  // A reader that failed leaves the standard error empty; the exit code still counts.
  result.stderr_bytes = child.collect_stderr().value_or(std::string());
  return result;
}

}  // namespace quillet::media::exiftool
