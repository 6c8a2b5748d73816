/*
 * Checks how ExifTool is started, fed and read, with small shell scripts in its place so that
 * arguments, output and exit codes are known exactly. One group of tests passes arguments through
 * a temporary argument file and looks at what the script received and what stayed on disk. Another
 * runs scripts that print progress lines and compares the reports gathered by a recording
 * callback. The remaining tests feed fixed text to the parsers of error and progress output, or
 * make the launch or the lookup fail and compare the error code.
 */
#include "media/exiftool/exiftool_runner.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <regex>

#include "media/exiftool/exiftool_fixtures.h"
#include "lib/errors.h"
#include "platform/test_support.h"

namespace quillet::media::exiftool {
namespace {

namespace fs = std::filesystem;
// The suite's helpers, also where a unity batch brings quillet::media::test into scope.
namespace test = ::quillet::test;

using test::ScopedEnv;
using test::TempDir;

// A stand-in ExifTool that records its arguments and the argument file it was given.
struct RecordingExiftool {
  TempDir dir;
  // Must stay declared after `dir`, whose path its initializer uses. The script writes its records
  // beside itself through `$0`, and reads `$4` because the argument file comes fourth, after
  // `-charset`, `filename=UTF8` and `-@`.
  fs::path script = test::write_script(
      dir / "exiftool",
      "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"\n"
      "cat \"$4\" > \"$(dirname \"$0\")/content\"\n"
      "printf 'out'; printf 'err' >&2; exit 3");
};

TEST(ArgsFileRun, WritesExactlyTheArgumentsAndRemovesTheFile) {
  TempDir tmp;
  // Argument files are created under TMPDIR. Pointing it at a folder apart from the script's own
  // means a `vantorel-` file found there can only come from this run.
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  RecordingExiftool fake;
  auto run = write_exiftool_args_file(fake.script, {"-j", "/photos/\xC3\xA4.jpg"}, std::stop_token());
  ASSERT_TRUE(run.ok()) << run.error();
  // Any exit code is the caller's business.
  EXPECT_EQ(run->status, 3);
  EXPECT_EQ(run->stdout_bytes, "out");
  EXPECT_EQ(run->stderr_bytes, "err");
  // One argument per line, each ended by a line feed, the last included. The two-byte UTF-8 letter
  // must arrive byte for byte.
  EXPECT_EQ(test::read_file(fake.dir / "content"), "-j\n/photos/\xC3\xA4.jpg\n");

  std::string argv = test::read_file(fake.dir / "argv");
  std::smatch m;
  // `.` does not match a line feed, so a full match also proves that exactly four arguments were
  // passed. `m` points into `argv`, which therefore has to stay alive and unchanged while `m` is
  // read.
  ASSERT_TRUE(std::regex_match(argv, m, std::regex("-charset\nfilename=UTF8\n-@\n(.*)\n"))) << argv;
  fs::path args_file = m[1].str();
  EXPECT_EQ(args_file.parent_path(), tmp.path());
  EXPECT_TRUE(std::regex_match(args_file.filename().string(),
                               std::regex("vantorel-exiftool-[0-9a-f]{32}\\." + std::to_string(::getpid()) + "\\.args")));
  EXPECT_TRUE(test::vantorel_files(tmp.path()).empty());
}

TEST(ArgsFileRun, LineBreakInAnArgumentStartsNothing) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  RecordingExiftool fake;
  // The argument file holds one argument per line, so "a\nb" would reach ExifTool as the two
  // arguments "a" and "b". A carriage return is refused too, even at the very end.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-j", "a\nb"}, std::vector<std::string>{"ends in CR\r"}}) {
    auto run = write_exiftool_args_file(fake.script, args, std::stop_token());
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), "quillet:exiftoolArgsNewline");
  }
  EXPECT_TRUE(test::vantorel_files(tmp.path()).empty());
  // The script's first command creates `argv`, so its absence shows that the script never ran.
  EXPECT_FALSE(fs::exists(fake.dir / "argv"));
}

TEST(ArgsFileRun, LaunchFailureNamesTheProgramAndCleansUp) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  auto run = write_exiftool_args_file(tmp / "no-such-exiftool", {"-j"}, std::stop_token());
  ASSERT_FALSE(run.ok());
  // `rfind` with position 0 is a starts-with test. Only the code and the program's path are fixed
  // here; the reason that follows is left open.
  EXPECT_EQ(run.error().rfind("quillet:toolLaunch|" + (tmp / "no-such-exiftool").string() + ": ", 0), 0u)
      << run.error();
  EXPECT_TRUE(test::vantorel_files(tmp.path()).empty());
}

TEST(ExiftoolFailureMessage, CollapsesAndCuts) {
  const std::string e_acute = "\xC3\xA9";
  std::string four_hundred, four_hundred_one;
  for (int i = 0; i < 400; ++i) four_hundred += e_acute;
  // 401 characters in 801 bytes, one character over the limit. The cut keeps 400 characters and
  // adds an ellipsis, so the limit counts characters, not bytes, and no two-byte letter is split.
  four_hundred_one = four_hundred + "x";
  struct Case {
    std::string stderr_bytes, message;
  };
  // Runs of whitespace become one space and the ends are trimmed. The ideographic space (E3 80 80)
  // counts as whitespace, so that input is as good as empty and gives the general code. A byte
  // that is not UTF-8 turns into U+FFFD.
  for (const Case& c : std::vector<Case>{
           {"  Error:   File not found\r\n", "Error: File not found"},
           {"", "quillet:toolFailed|ExifTool"},
           {" \t\r\n\xE3\x80\x80", "quillet:toolFailed|ExifTool"},
           {four_hundred, four_hundred},  // 400 characters, 800 bytes: whole
           {four_hundred_one, four_hundred + "\xE2\x80\xA6"},
           {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
       }) {
    EXPECT_EQ(exiftool_failure_message(c.stderr_bytes), c.message) << c.stderr_bytes.substr(0, 40);
  }
}

// ExifTool's reason for a file is the line that ends in its whole path, whatever
// its wording.
TEST(ExiftoolFileError, TheLineThatEndsInTheWholePathGivesTheReason) {
  const std::string path = "/photos/a b.jpg";
  struct Case {
    std::string stderr_bytes;
    std::optional<std::string> reason;
  };
  // The leading "Error: " is dropped from a reason, while "Warning: " stays so that the two can be
  // told apart. A line with nothing before " - " gives no reason at all.
  for (const Case& c : std::vector<Case>{
           {"Error: Error creating file - /photos/a b.jpg\n", "Error creating file"},
           {"Error: Error writing output file - /photos/a b.jpg\r\n", "Error writing output file"},
           {"Error: Not a valid JPG - /photos/a b.jpg", "Not a valid JPG"},
           // ExifTool's own wording when the finished copy cannot replace the file.
           {"Error renaming temporary file to /photos/a b.jpg\n", "Error renaming temporary file to /photos/a b.jpg"},
           // Another file's line, one whose path only ends like this one's, and one
           // naming the file in other words say nothing of it.
           {"Error: File not found - /photos/b.jpg\n", std::nullopt},
           {"Error: File not found - /other/photos/a b.jpg\n", std::nullopt},
           {"Error renaming temporary file to /x/photos/a b.jpg\n", std::nullopt},
           {"Error: Temporary file already exists: /photos/a b.jpg\n", std::nullopt},
           {"Error: Error creating file - /photos/a b.jpg.tmp\n", std::nullopt},
           {" - /photos/a b.jpg\n", std::nullopt},
           // An error line goes before a warning about the same file, which counts
           // only when nothing else names it.
           {"Warning: Odd thing - /photos/a b.jpg\nError: Bad thing - /photos/a b.jpg\n", "Bad thing"},
           {"Warning: Odd thing - /photos/a b.jpg\n", "Warning: Odd thing"},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(exiftool_file_error(c.stderr_bytes, path), c.reason) << c.stderr_bytes;
  }
}

TEST(ExiftoolProgressLines, CountsAndFileName) {
  using Counts = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::string line;
    Counts counts;
    std::optional<std::string> file;
  };
  // The two parsers fail independently: a bracket with a missing, negative or overflowing number
  // gives no counts, yet the name before it is still found. Only the last bracket is the counter,
  // so "[b]" stays in the name. The twenty-digit total does not fit in 64 bits.
  for (const Case& c : std::vector<Case>{
           {"======== C:/a [b].jpg [3/10]", Counts({3, 10}), "C:/a [b].jpg"},
           {"======== /x/y.jpg [ 2 / 5 ]", Counts({2, 5}), "/x/y.jpg"},
           {"======== /x/y.jpg [+2/+5]", Counts({2, 5}), "/x/y.jpg"},
           {"======== /x/y.jpg [2/]", std::nullopt, "/x/y.jpg"},
           {"======== /x/y.jpg [-1/5]", std::nullopt, "/x/y.jpg"},
           {"======== /x/y.jpg [1/99999999999999999999]", std::nullopt, "/x/y.jpg"},
           {"======== /x/y.jpg [2/5", std::nullopt, "/x/y.jpg"},
           {"    1 image files updated", std::nullopt, std::nullopt},
           {"======== [1/2]", Counts({1, 2}), std::nullopt},
           {"plain [1/2]", Counts({1, 2}), "plain"},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_exiftool_progress_counts(c.line), c.counts);
    EXPECT_EQ(exiftool_progress_file_name(c.line), c.file);
  }
}

struct Report {
  std::string phase;
  std::uint64_t completed, total;
  std::optional<std::string> file;
  bool operator==(const Report&) const = default;
};

// The callback keeps a reference to `reports`, so the vector must outlive it. The phase is copied
// into a string because a view need not stay valid after the call.
ProgressReporter progress_recorder(std::vector<Report>& reports) {
  return [&reports](std::string_view phase, std::uint64_t completed, std::uint64_t total,
                    const std::optional<std::string>& file) {
    reports.push_back({std::string(phase), completed, total, file});
  };
}

TEST(ProgressRun, ReportsOnlyGrowingCountsCappedAtTheExpectedCount) {
  TempDir dir;
  // CRLF endings, a line that is not UTF-8, and a last line without its line feed.
  fs::path script = test::write_script(
      dir / "exiftool",
      "printf '======== /a.jpg [1/10]\\r\\n======== /a.jpg [1/10]\\n'\n"
      "printf 'noise\\n======== /\\377.jpg [3/10]\\n'\n"
      "printf 'warning: x\\n' >&2\n"
      "printf '======== /b.jpg [2/10]\\n======== /c.jpg [6/10]'\n"
      "exit 1");
  std::vector<Report> reports;
  // With 4 files expected, the counts 1, 1, 3, 2, 6 are reported as 1, 2, 4. The second 1 does not
  // grow, the 3 is on the line that is not UTF-8 and is skipped (otherwise the 2 would not grow
  // either), and 6 is capped at 4. The total given is the expected 4, not the 10 in the lines.
  auto run = run_exiftool_with_progress(script, {}, "writing", 4, progress_recorder(reports), std::stop_token());
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(reports, (std::vector<Report>{{"writing", 1, 4, "/a.jpg"},
                                          {"writing", 2, 4, "/b.jpg"},
                                          {"writing", 4, 4, "/c.jpg"}}));
  EXPECT_EQ(run->last_reported, 4u);
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->stderr_bytes, "warning: x\n");
}

TEST(ProgressRun, PassesArgumentsAndReportsNothingWithoutProgressLines) {
  TempDir dir;
  // `printf` repeats its format for each argument, so the bars show that "a b" arrived as one. It
  // prints to stderr, which comes back whole in the result.
  fs::path script = test::write_script(dir / "exiftool", "printf '%s|' \"$@\" >&2");
  std::vector<Report> reports;
  auto run = run_exiftool_with_progress(script, {"-all=", "a b"}, "stripping", 3, progress_recorder(reports), std::stop_token());
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(run->last_reported, 0u);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->stderr_bytes, "-all=|a b|");
}

// The batch run starts ExifTool with the signal of a write past the file-size
// limit ignored (this process ignores it, as the program does), and tells a run
// that another signal ended.
TEST(ProgressRun, StartsWithTheFileSizeSignalIgnoredAndTellsTheSignalThatEndedIt) {
  TempDir dir;
  struct sigaction ignore {}, old {};
  // An ignored signal stays ignored across exec, so the script's `kill -XFSZ $$` has no effect and
  // it goes on to `exit 4`. With the default action it would end there by the signal.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  auto ignored = run_exiftool_with_progress(test::write_script(dir / "ignores", "kill -XFSZ $$; exit 4"), {},
                                            "writing", 1, {}, std::stop_token());
  auto killed = run_exiftool_with_progress(test::write_script(dir / "killed", "kill -KILL $$"), {}, "writing", 1, {},
                                           std::stop_token());
  ::sigaction(SIGXFSZ, &old, nullptr);
  // The former handling is restored before this point because a failed ASSERT returns at once,
  // which would leave SIGXFSZ ignored for later tests in the process.
  ASSERT_TRUE(ignored.ok()) << ignored.error();
  EXPECT_EQ(ignored->exit_code, 4);
  EXPECT_EQ(ignored->end_signal, 0);
  ASSERT_TRUE(killed.ok()) << killed.error();
  // 128 + 9 = 137, the shell's convention. A program can also exit with 137 by itself, so
  // `end_signal` is what tells the two apart.
  EXPECT_EQ(killed->exit_code, 128 + SIGKILL);
  EXPECT_EQ(killed->end_signal, SIGKILL);
}

TEST(ProgressRun, LaunchFailure) {
  TempDir dir;
  fs::path missing = dir / "exiftool";
  auto run = run_exiftool_with_progress(missing, {}, "writing", 1, {}, std::stop_token());
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().rfind("quillet:toolLaunch|" + missing.string() + ": ", 0), 0u) << run.error();
}

TEST(LocateExiftool, MissingGivesTheCallersCode) {
  // This context answers every variable with nothing, PATH included. The error is the code handed
  // in by the caller, so each feature can give its own message.
  auto found = locate_exiftool(test::tools_without_exiftool(), err::exiftoolRestoreMissing);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), "quillet:exiftoolRestoreMissing");
}

}  // namespace
}  // namespace quillet::media::exiftool
