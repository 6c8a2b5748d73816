#include "platform/process.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/test_support.h"
#include "platform/unique_fd.h"
#include "support/process_gone.h"
#include "support/wait.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

SpawnOptions options(Stdio out = Stdio::Collect, Stdio err = Stdio::Collect) {
  SpawnOptions o;
  o.error_code = err::toolFailed;
  o.stdout_mode = out;
  o.stderr_mode = err;
  return o;
}

Result<ChildProcess> shell(const std::string& script, const SpawnOptions& o = options()) {
  return ChildProcess::spawn("/bin/sh", {"-c", script}, o);
}

using test::process_gone;

TEST(ChildProcess, CollectsBothOutputsAndTheExitStatus) {
  auto child = shell("printf out; printf err >&2; exit 7");
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(child->wait().value(), 7);
  EXPECT_EQ(child->collect_stdout().value(), "out");
  EXPECT_EQ(child->collect_stderr().value(), "err");
  // The status stays readable after reaping.
  EXPECT_EQ(*child->try_wait().value(), 7);
}

TEST(ChildProcess, SignalDeathIsReportedAsShellStatus) {
  auto child = shell("kill -9 $$");
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child->end_signal(), 0);  // not reaped yet
  EXPECT_EQ(child->wait().value(), 128 + SIGKILL);
  EXPECT_EQ(child->end_signal(), SIGKILL);
  // The same number from an exit is no signal.
  auto exited = shell("exit 137");
  ASSERT_TRUE(exited.ok());
  EXPECT_EQ(exited->wait().value(), 137);
  EXPECT_EQ(exited->end_signal(), 0);
}

// A write past the file-size limit: a child that starts with SIGXFSZ at its
// default is ended by it; one the caller starts with it ignored sees the write fail
// (EFBIG) and says so. This process ignores the signal, as the program does.
TEST(ChildProcess, ASignalTheCallerNamesStartsIgnoredTheOthersAtTheirDefaults) {
  test::TempDir tmp;
  struct sigaction ignore {}, old_xfsz {}, old_term {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_xfsz), 0);
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &old_term), 0);
  struct Case {
    std::vector<int> ignored;
    int status, signal;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{{}, 128 + SIGXFSZ, SIGXFSZ, ""},
                                         {{SIGXFSZ}, 1, 0, "File too large"}}) {
    SpawnOptions o = options();
    o.ignored_signals = c.ignored;
    auto child = shell("ulimit -f 1; exec head -c 65536 /dev/zero > '" + (tmp / "out").string() + "'", o);
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ(child->wait().value(), c.status) << c.signal;
    EXPECT_EQ(child->end_signal(), c.signal);
    const std::string err = child->collect_stderr().value();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  // Another signal this process ignores still starts at its default.
  SpawnOptions o = options();
  o.ignored_signals = {SIGXFSZ};
  auto child = shell("kill -XFSZ $$; kill -TERM $$; exit 0", o);
  sigaction(SIGXFSZ, &old_xfsz, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child->wait().value(), 128 + SIGTERM);
  EXPECT_EQ(child->end_signal(), SIGTERM);
}

TEST(ChildProcess, StartFailureNamesTheProgram) {
  test::TempDir tmp;
  fs::path not_exec = tmp / "plain";
  std::ofstream(not_exec) << "#!/bin/sh\n";
  struct Case { fs::path program; std::string want; };
  for (const Case& c : std::vector<Case>{
           {tmp / "missing", "No such file or directory (os error 2)"},
           {not_exec, "Permission denied (os error 13)"},
           {tmp.path(), "Permission denied (os error 13)"},
       }) {
    auto child = ChildProcess::spawn(c.program, {}, options());
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), "quillet:toolFailed|" + c.program.string() + ": " + c.want);
  }
}

TEST(ChildProcess, ArgumentsArePassedVerbatimWithoutAShell) {
  std::vector<std::string> args = {"-c", "printf '[%s]' \"$@\"", "argv0", "a b", "$HOME", "'q\"", "", "*"};
  auto child = ChildProcess::spawn("/bin/sh", args, options());
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(child->wait().value(), 0);
  EXPECT_EQ(child->collect_stdout().value(), "[a b][$HOME]['q\"][][*]");
}

TEST(ChildProcess, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor opened without O_CLOEXEC, as a careless library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // The shell's own descriptors, listed by a plain command (a pipeline would
  // show the shell's pipe ends while it sets the pipeline up).
  auto child = shell("ls /proc/$$/fd");
  ::close(leaked);
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(child->wait().value(), 0);
  std::istringstream listing(child->collect_stdout().value());
  std::set<int> fds;
  for (int fd; listing >> fd;) fds.insert(fd);
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
}

TEST(ChildProcess, IgnoredSignalsAreResetInTheChild) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &old);
  auto child = shell("kill -TERM $$; exit 0");
  sigaction(SIGTERM, &old, nullptr);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child->wait().value(), 128 + SIGTERM);
}

TEST(ChildProcess, WorkingDirectoryEnvironmentAndStdinPipe) {
  test::TempDir tmp;
  SpawnOptions o = options();
  o.working_dir = tmp.path();
  o.environment = std::vector<std::string>{"ONLY=this"};
  o.stdin_mode = Stdio::Pipe;
  auto child = shell("pwd; echo \"$ONLY/${HOME:-unset}\"; cat", o);
  ASSERT_TRUE(child.ok()) << child.error();
  int in = child->take_stdin_fd();
  ASSERT_GE(in, 0);
  ASSERT_EQ(::write(in, "fed\n", 4), 4);
  ::close(in);
  ASSERT_EQ(child->wait().value(), 0);
  EXPECT_EQ(child->collect_stdout().value(), tmp.path().string() + "\nthis/unset\nfed\n");
}

TEST(ChildProcess, DroppingARunningChildKillsItsWholeGroupAndReapsIt) {
  test::TempDir tmp;
  fs::path pid_file = tmp / "grandchild";
  pid_t child_pid = -1;
  {
    auto child = shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
    ASSERT_TRUE(child.ok());
    child_pid = child->pid();
    auto written = [&] {
      std::error_code ec;
      auto size = fs::file_size(pid_file, ec);
      return !ec && size > 0;
    };
    for (int i = 0; i < 500 && !written(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reaped by us: not even a zombie is left.
  EXPECT_EQ(::kill(child_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  EXPECT_TRUE(process_gone(grandchild));
}

// An ended child that left a process in its group, one that ends when asked and
// one deaf to it: each is gone once the child's leftovers are ended, the deaf one
// killed once the grace has passed, and the child is still there to be reaped.
TEST(ChildProcess, WhatAnEndedChildLeftInItsGroupEnds) {
  struct Case {
    std::string name;
    std::string leftover;  // run in the background by the child, which then leaves
    std::chrono::milliseconds least;  // how long the end takes at least
  };
  const std::vector<Case> cases{
      {"hears SIGTERM", "exec sleep 600", std::chrono::milliseconds(0)},
      {"deaf to SIGTERM", "trap '' TERM; exec sleep 600", std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path pid_file = tmp / "leftover";
    auto child = shell("(" + c.leftover + ") >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'",
                       options(Stdio::Null, Stdio::Null));
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(test::wait_until([&] { return child->peek_exited().value_or(false); }));
    std::ifstream in(pid_file);
    pid_t leftover = 0;
    ASSERT_TRUE(in >> leftover);
    ASSERT_TRUE(test::wait_until([&] { return test::process_stat(leftover).group == child->pid(); }));
    const auto began = std::chrono::steady_clock::now();
    child->end_group_leftovers(std::chrono::milliseconds(300));
    EXPECT_GE(std::chrono::steady_clock::now() - began, c.least);
    const char state = test::process_stat(leftover).state;
    EXPECT_TRUE(state == 0 || state == 'Z') << state;
    auto code = child->try_wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, std::optional<int>(0));
    if (test::process_running(leftover)) ::kill(leftover, SIGKILL);
  }
}

TEST(ChildProcess, LargeOutputOnBothStreams) {
  // Far more than a pipe holds, on both streams at once.
  auto child = shell("head -c 6000000 /dev/zero >&2 & head -c 5000000 /dev/zero; wait");
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(child->wait().value(), 0);
  EXPECT_EQ(child->collect_stdout().value().size(), 5000000u);
  EXPECT_EQ(child->collect_stderr().value().size(), 6000000u);
}

TEST(ChildProcess, PipeAndNullModes) {
  auto child = shell("echo to-pipe; echo to-null >&2", options(Stdio::Pipe, Stdio::Null));
  ASSERT_TRUE(child.ok());
  int fd = child->take_stdout_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(child->take_stdout_fd(), -1);
  EXPECT_EQ(read_fd_to_end(fd, err::toolFailed).value(), "to-pipe\n");
  EXPECT_EQ(child->wait().value(), 0);
  EXPECT_FALSE(child->collect_stderr().ok());
}

TEST(ChildProcess, WaitForChangeWakesWhenTheChildEnds) {
  auto child = shell("exit 0");
  ASSERT_TRUE(child.ok());
  // Bounded loop: with pidfd the first wait returns at the child's end; without
  // it each wait is one short sleep.
  std::optional<int> status;
  for (int i = 0; i < 1000 && !status; ++i) {
    child->wait_for_change(std::chrono::milliseconds(50));
    status = child->try_wait().value();
  }
  EXPECT_EQ(status, 0);
}

TEST(ChildProcess, WaitForEndOrWakesAtTheDescriptorOrTheEnd) {
  auto child = shell("sleep 30");
  ASSERT_TRUE(child.ok());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(wake);
  // Written from another thread while the wait sleeps: the wait returns, the child runs on.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::uint64_t one = 1;
    ASSERT_EQ(::write(wake.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  const auto asked = std::chrono::steady_clock::now();
  child->wait_for_end_or(wake.get());
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_FALSE(child->peek_exited().value());

  // The child's end wakes it too; it is left unreaped for try_wait.
  auto quick = shell("exit 4");
  ASSERT_TRUE(quick.ok());
  std::optional<int> status;
  for (int i = 0; i < 1000 && !status; ++i) {
    quick->wait_for_end_or(-1);
    if (quick->peek_exited().value()) status = quick->try_wait().value();
  }
  EXPECT_EQ(status, 4);
}

TEST(ChildProcess, AbandonedOutputsEndTheirCollectAtOnce) {
  // The child writes a little, then keeps both streams open for half a minute.
  auto child = shell("printf early; printf early >&2; exec sleep 30");
  ASSERT_TRUE(child.ok());
  auto stdout_bytes = std::async(std::launch::async, [&] { return child->collect_stdout(); });
  auto stderr_bytes = std::async(std::launch::async, [&] { return child->collect_stderr(); });
  EXPECT_EQ(stdout_bytes.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  child->abandon_outputs();
  ASSERT_EQ(stdout_bytes.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  ASSERT_EQ(stderr_bytes.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(stdout_bytes.get().ok());
  EXPECT_TRUE(stderr_bytes.get().ok());
  EXPECT_FALSE(child->peek_exited().value()) << "only the readers stop; the child is the caller's to end";
  const pid_t pid = child->pid();
  child->terminate();
  EXPECT_TRUE(process_gone(pid));
}

TEST(ReadFdToEnd, ReadErrorIsCoded) {
  auto r = read_fd_to_end(-1, err::toolFailed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "quillet:toolFailed|Bad file descriptor (os error 9)");
}

TEST(SpawnDetached, RunsInItsOwnSessionOnNullStreamsAndIsReaped) {
  quillet::test::TempDir dir;
  const fs::path report = dir / "report";
  // The shell reports its pid, its session and its standard streams, then ends.
  ASSERT_TRUE(spawn_detached("sh",
                             {"-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0) "
                                    "$(readlink /proc/$$/fd/2) > " + (dir / "partial").string() + " && mv " +
                                        (dir / "partial").string() + " " + report.string()},
                             err::toolFailed)
                  .ok());
  for (int i = 0; i < 500 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::istringstream fields(quillet::test::read_text(report));
  pid_t pid = 0, session = 0;
  std::string in, err_stream;
  fields >> pid >> session >> in >> err_stream;
  EXPECT_EQ(session, pid);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(err_stream, "/dev/null");
  // Reaped, not left as a zombie: its /proc entry goes away.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !fs::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);

  EXPECT_EQ(spawn_detached("no-such-program-here", {}, err::toolFailed).error(),
            "quillet:toolFailed|No such file or directory (os error 2)");
}

TEST(ExitStatusNumber, Forms) {
  EXPECT_EQ(exit_status_number(0), 0);
  EXPECT_EQ(exit_status_number(3 << 8), 3);
  EXPECT_EQ(exit_status_number(SIGKILL), 137);
}

TEST(SignalEndText, NamesTheSignalAndWhatItMeans) {
  EXPECT_EQ(signal_end_text(SIGXFSZ), "ended by signal 25 (File size limit exceeded)");
  EXPECT_EQ(signal_end_text(SIGKILL), "ended by signal 9 (Killed)");
  EXPECT_EQ(signal_end_text(SIGSEGV), "ended by signal 11 (Segmentation fault)");
  EXPECT_EQ(signal_end_text(200), "ended by signal 200");
}

}  // namespace
}  // namespace quillet::platform
