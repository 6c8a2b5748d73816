#pragma once
// Child processes: started with posix_spawn from an argument list (never through a
// shell), in a process group of their own, with every descriptor of ours except
// the three standard ones closed in the child. Collected outputs are read to the
// end on threads of their own, so a child that fills one pipe never stalls on the
// other. A ChildProcess that goes out of scope while its child still runs kills
// the child's process group and reaps it, so no error path leaves a child behind.
// Each child carries this run's mark (platform/owned_children.h), so that after a
// kill of the program its next start ends what was left running, and its exit
// ends what is still running of it; none starts once that has begun. No parent-death
// signal: posix_spawn cannot set one, and it would follow the thread that started
// the child (a pool thread that may end first), not the process.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error_codes.h"
#include "lib/result.h"

namespace quillet::platform {

enum class Stdio {
  Null,     // /dev/null
  Inherit,  // this process's own stream
  Pipe,     // a pipe whose other end the caller takes (take_stdin_fd, take_stdout_fd, ...)
  Collect,  // output streams only: read to the end on a thread of its own
};

struct SpawnOptions {
  // Code of every coded error the child reports. Details: start or wait failure
  // "<program>: <system text>"; a failed read "<system text>"; a reader that died
  // abnormally gives the code-only form.
  ErrorCode error_code = err::toolLaunch;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Collect;
  Stdio stderr_mode = Stdio::Collect;
  std::optional<std::filesystem::path> working_dir;
  // Full environment as "NAME=value" entries; nullopt passes on this process's own.
  // Either way a mark in it is replaced by this run's.
  std::optional<std::vector<std::string>> environment;
  // Signals the child starts with ignored; every other one starts at its default,
  // and none is blocked, whatever this process does with them. posix_spawn can only
  // leave an ignored signal as it is, so one listed here is ignored in the child
  // where this process ignores it too, as the program does SIGXFSZ and SIGPIPE from
  // its start; elsewhere it starts at its default.
  std::vector<int> ignored_signals;
};

class ChildProcess {
 public:
  // Starts `program` (a path; PATH is not searched) with argv[0] = the program
  // path as given, followed by `args`.
  static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // terminate()

  pid_t pid() const;

  // The caller's end of a Stdio::Pipe stream (ownership passes), or -1.
  int take_stdin_fd();
  int take_stdout_fd();
  int take_stderr_fd();

  // The exit status once the child has ended (reaping it), nullopt while it runs.
  Result<std::optional<int>> try_wait();
  // Whether the child has ended, leaving it unreaped: its process group stays
  // reserved, so kill() still reaches what it left running. try_wait() reaps.
  Result<bool> peek_exited();
  // Blocks until the child ends; its exit status.
  Result<int> wait();
  // The signal that ended the child, once it is reaped; 0 when it exited (or has
  // not been reaped yet).
  int end_signal() const;
  // Sleeps until the child may have ended, `wake_fd` (when >= 0) turns readable,
  // or `timeout` passes, whichever comes first. Callers then ask try_wait().
  void wait_for_change(std::chrono::milliseconds timeout, int wake_fd = -1) const;
  // The same without a bound: sleeps until the child may have ended or `wake_fd`
  // turns readable. Where the kernel gives no pidfd (Linux before 5.3) the child's
  // end wakes nothing, so each sleep there lasts at most 50 ms.
  void wait_for_end_or(int wake_fd) const;

  // SIGKILL to the child's process group; failures are ignored.
  void kill();
  // Once the child has ended and before it is reaped (peek_exited): ends what it
  // left in its process group, asked first and after up to `grace` killed
  // (platform/owned_children.h). May run beside kill() on another thread.
  void end_group_leftovers(std::chrono::milliseconds grace) const;
  // Kills and reaps a child that still runs, then stops the output readers and
  // discards what they hold. Safe to call more than once.
  void terminate();

  // The whole of a Stdio::Collect stream: waits until every writer has closed
  // it. One call per stream.
  Result<std::string> collect_stdout();
  Result<std::string> collect_stderr();
  // Tells the output readers to stop now; safe from any thread while this object
  // lives. A collect then returns what was read so far, so it is for a caller that
  // gives up on the child (a cancellation), never for one that uses the outputs.
  void abandon_outputs() const;

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Starts `program`, looked up on PATH, with `args` in a session of its own, its
// standard streams on /dev/null and no mark (it is the user's), and returns at
// once: the child is never waited for by the caller; a background thread reaps it
// when it ends, so none is left behind as a zombie. A start that fails gives the
// coded error `error_code` with the system's text.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args, ErrorCode error_code);

// Reads `fd` until its writers close it; the descriptor is closed in every case.
// A read failure gives the coded error `error_code` with the system's text.
Result<std::string> read_fd_to_end(int fd, ErrorCode error_code);

// A wait status as one number: the exit code, or 128 + the signal number for a
// child ended by a signal (the shells' convention).
int exit_status_number(int wait_status);

// "ended by signal <n> (<the system's description>)", such as "ended by signal 25
// (File size limit exceeded)"; the number alone for a signal the system does not
// describe.
std::string signal_end_text(int signal);

}  // namespace quillet::platform
