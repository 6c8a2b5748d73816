#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "lib/errors.h"
#include "lib/text.h"
#include "platform/owned_children.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace quillet::platform {

// Named rather than anonymous: ChildProcess::State holds these types.
namespace child_io {

// Reads one collected stream on its own thread. `abort_fd` turning readable tells
// it to stop at once: its output is then discarded by the owner.
struct Reader {
  std::thread thread;
  Result<std::string> result = std::string();
  bool died = false;
};

enum class ReadEnd { Eof, Aborted };

// Appends everything read from `fd` to `out` until end of file or until
// `abort_fd` (when >= 0) is readable. Returns the errno of a failed read or poll.
int read_until_end(int fd, int abort_fd, std::string& out, ReadEnd& how) {
  std::string chunk(64 * 1024, '\0');
  pollfd fds[2] = {{fd, POLLIN, 0}, {abort_fd, POLLIN, 0}};
  for (;;) {
    // Without an abort descriptor the read itself blocks (poll would also
    // silently skip a negative descriptor and wait forever).
    if (abort_fd >= 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (fds[1].revents) {
        how = ReadEnd::Aborted;
        return 0;
      }
      if (!fds[0].revents) continue;
    }
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      out.append(chunk.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      how = ReadEnd::Eof;
      return 0;
    } else if (errno != EINTR && errno != EAGAIN) {
      return errno;
    }
  }
}

void reader_main(Reader* reader, UniqueFd fd, int abort_fd, ErrorCode error_code) {
  try {
    std::string out;
    ReadEnd how = ReadEnd::Eof;
    if (int err = read_until_end(fd.get(), abort_fd, out, how))
      reader->result = fail(coded_error_io(error_code, err));
    else
      reader->result = std::move(out);
  } catch (...) {
    // Out of memory on a huge output, most likely: reported as a reader that died.
    reader->died = true;
  }
}

std::string launch_error(ErrorCode code, const std::filesystem::path& program, int err) {
  return coded_error(code, path_error_text(program, err));
}

// A child's environment block: `base` (nullptr: this process's own) without any
// mark it holds, then `mark` when not empty. The pointers point into `base`,
// environ and `mark`, which outlive the spawn.
std::vector<char*> child_environment(const std::vector<std::string>* base, const std::string& mark) {
  std::vector<char*> envp;
  auto add = [&envp](const char* entry) {
    if (!is_owner_mark_entry(entry)) envp.push_back(const_cast<char*>(entry));
  };
  if (base) {
    for (const auto& e : *base) add(e.c_str());
  } else {
    for (char** e = environ; *e; ++e) add(*e);
  }
  if (!mark.empty()) envp.push_back(const_cast<char*>(mark.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false, attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace child_io
using namespace child_io;

struct ChildProcess::State {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  int end_signal = 0;
  std::filesystem::path program;
  ErrorCode error_code = err::toolLaunch;
  UniqueFd pidfd;       // -1 where the kernel has no pidfd: then waits are plain sleeps
  UniqueFd abort_fd;    // eventfd shared by the readers
  UniqueFd stdin_fd, stdout_fd, stderr_fd;  // caller ends of Stdio::Pipe streams
  std::unique_ptr<Reader> out_reader, err_reader;

  ~State() { terminate(); }

  void kill_group() {
    if (pid <= 0 || reaped) return;
    // The child leads its own group; its group id stays reserved until it is reaped.
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }

  void reap_blocking() {
    if (pid <= 0 || reaped) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;  // ECHILD included: nothing is left to reap
    if (r == pid) record_end(st);
  }

  void record_end(int wait_status) {
    reaped = true;
    status = exit_status_number(wait_status);
    end_signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  }

  void abort_readers() const {
    if (!abort_fd) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(abort_fd.get(), &one, sizeof one);
  }

  void stop_readers() {
    abort_readers();
    for (auto* reader : {&out_reader, &err_reader}) {
      if (*reader && (*reader)->thread.joinable()) (*reader)->thread.join();
      reader->reset();
    }
  }

  void terminate() {
    kill_group();
    reap_blocking();
    stop_readers();
  }

  Status start_reader(std::unique_ptr<Reader>& slot, UniqueFd fd) {
    auto reader = std::make_unique<Reader>();
    try {
      reader->thread = std::thread(reader_main, reader.get(), std::move(fd), abort_fd.get(), error_code);
    } catch (const std::system_error& e) {
      return fail(launch_error(error_code, program, e.code().value()));
    }
    slot = std::move(reader);
    return {};
  }

  Result<std::string> collect(std::unique_ptr<Reader>& slot) {
    if (!slot) return fail_coded(error_code, "output stream is not collected");
    if (slot->thread.joinable()) slot->thread.join();
    std::unique_ptr<Reader> reader = std::move(slot);
    if (reader->died) return fail_code_only(error_code);
    return std::move(reader->result);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : s_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const SpawnOptions& options) {
  auto state = std::make_unique<State>();
  state->program = program;
  state->error_code = options.error_code;
  auto fail_os = [&](int err) { return fail(launch_error(options.error_code, program, err)); };

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions)) return fail_os(rc);
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attr)) return fail_os(rc);
  setup.attr_ready = true;

  // Child ends of the pipes; closed in this process once the child has them.
  UniqueFd child_ends[3];
  UniqueFd our_ends[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    int rc = 0;
    switch (modes[target]) {
      case Stdio::Null:
        rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Inherit:
        break;
      case Stdio::Collect:
        if (target == 0) return fail_coded(options.error_code, "standard input cannot be collected");
        [[fallthrough]];
      case Stdio::Pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail_os(errno);
        // For standard input the child reads; for the outputs it writes.
        UniqueFd read_end(fds[0]), write_end(fds[1]);
        child_ends[target] = target == 0 ? std::move(read_end) : std::move(write_end);
        our_ends[target] = target == 0 ? std::move(write_end) : std::move(read_end);
        rc = posix_spawn_file_actions_adddup2(&setup.actions, child_ends[target].get(), target);
        break;
      }
    }
    if (rc) return fail_os(rc);
  }
  // Nothing of ours but the standard streams reaches the child, whatever other
  // code of this process opened without O_CLOEXEC (a lock file, a socket).
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) return fail_os(rc);
  if (options.working_dir) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str()))
      return fail_os(rc);
  }

  // Own process group, so cancelling also ends what the child started; default
  // dispositions but for the signals the caller names, and an empty mask, whatever
  // this process ignores or blocks.
  sigset_t defaults, none;
  sigfillset(&defaults);
  for (int signal : options.ignored_signals) sigdelset(&defaults, signal);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Every child of ours carries this run's mark, also one whose environment the
  // caller built from nothing, so that the next start ends what a kill left running.
  const std::string mark = owner_mark_entry();
  std::vector<char*> envp = child_environment(options.environment ? &*options.environment : nullptr, mark);

  pid_t pid = -1;
  int rc = 0;
  // None starts once the program's last sweep has begun (it would outlive the program).
  if (!start_child_unless_leaving(
          [&] { rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()); }))
    return fail_os(ECANCELED);
  if (rc != 0) return fail_os(rc);
  state->pid = pid;
  for (auto& end : child_ends) end.reset();

  // From here on `state` owns a live child: every failure below kills and reaps it.
  // Called directly: glibc's declaration of pidfd_open lacks C linkage in C++.
  state->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  state->stdin_fd = std::move(our_ends[0]);
  for (int target = 1; target < 3; ++target) {
    if (modes[target] == Stdio::Pipe)
      (target == 1 ? state->stdout_fd : state->stderr_fd) = std::move(our_ends[target]);
  }
  if (modes[1] == Stdio::Collect || modes[2] == Stdio::Collect) {
    state->abort_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->abort_fd) return fail_os(errno);
    if (modes[1] == Stdio::Collect) QTRY(state->start_reader(state->out_reader, std::move(our_ends[1])));
    if (modes[2] == Stdio::Collect) QTRY(state->start_reader(state->err_reader, std::move(our_ends[2])));
  }
  return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const { return s_->pid; }

int ChildProcess::take_stdin_fd() { return s_->stdin_fd.release(); }
int ChildProcess::take_stdout_fd() { return s_->stdout_fd.release(); }
int ChildProcess::take_stderr_fd() { return s_->stderr_fd.release(); }

Result<std::optional<int>> ChildProcess::try_wait() {
  if (s_->reaped) return std::optional<int>(s_->status);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(s_->pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(launch_error(s_->error_code, s_->program, errno));
  if (r == 0) return std::optional<int>();
  s_->record_end(st);
  return std::optional<int>(s_->status);
}

Result<bool> ChildProcess::peek_exited() {
  if (s_->reaped) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(launch_error(s_->error_code, s_->program, errno));
  return info.si_pid != 0;
}

Result<int> ChildProcess::wait() {
  if (s_->reaped) return s_->status;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(s_->pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(launch_error(s_->error_code, s_->program, errno));
  s_->record_end(st);
  return s_->status;
}

int ChildProcess::end_signal() const { return s_->end_signal; }

void ChildProcess::wait_for_change(std::chrono::milliseconds timeout, int wake_fd) const {
  pollfd fds[2];
  nfds_t count = 0;
  if (s_->pidfd && !s_->reaped) fds[count++] = {s_->pidfd.get(), POLLIN, 0};
  if (wake_fd >= 0) fds[count++] = {wake_fd, POLLIN, 0};
  // An interrupted wait simply returns early; the caller polls again.
  ::poll(fds, count, static_cast<int>(timeout.count()));
}

void ChildProcess::wait_for_end_or(int wake_fd) const {
  // Without a pidfd only a bounded sleep lets the caller see the child's end.
  constexpr int kWithoutPidfdMs = 50;
  if (s_->reaped) return;
  const bool sees_end = static_cast<bool>(s_->pidfd);
  pollfd fds[2];
  nfds_t count = 0;
  if (sees_end) fds[count++] = {s_->pidfd.get(), POLLIN, 0};
  if (wake_fd >= 0) fds[count++] = {wake_fd, POLLIN, 0};
  ::poll(fds, count, sees_end ? -1 : kWithoutPidfdMs);
}

void ChildProcess::kill() { s_->kill_group(); }

void ChildProcess::end_group_leftovers(std::chrono::milliseconds grace) const {
  if (s_->pid > 0 && !s_->reaped) end_process_group_leftovers(s_->pid, grace);
}

void ChildProcess::terminate() {
  if (s_) s_->terminate();
}

Result<std::string> ChildProcess::collect_stdout() { return s_->collect(s_->out_reader); }
Result<std::string> ChildProcess::collect_stderr() { return s_->collect(s_->err_reader); }
void ChildProcess::abandon_outputs() const { s_->abort_readers(); }

Status spawn_detached(const std::string& program, const std::vector<std::string>& args, ErrorCode error_code) {
  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions)) return fail(coded_error_io(error_code, rc));
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attr)) return fail(coded_error_io(error_code, rc));
  setup.attr_ready = true;
  for (int target = 0; target < 3; ++target) {
    if (int rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                  target == 0 ? O_RDONLY : O_WRONLY, 0))
      return fail(coded_error_io(error_code, rc));
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) return fail(coded_error_io(error_code, rc));
  // A session of its own: the started program outlives us and our terminal, and
  // ending our process group does not end it.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The user's, not ours: no mark, so no later start of the program ends it.
  std::vector<char*> envp = child_environment(nullptr, {});
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()))
    return fail(coded_error_io(error_code, rc));
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until we exit; it has started all
    // the same, which is what the caller asked for.
  }
  return {};
}

Result<std::string> read_fd_to_end(int fd, ErrorCode error_code) {
  UniqueFd owned(fd);
  std::string out;
  ReadEnd how = ReadEnd::Eof;
  if (int err = read_until_end(owned.get(), -1, out, how)) return fail(coded_error_io(error_code, err));
  return out;
}

int exit_status_number(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return wait_status;
}

std::string signal_end_text(int signal) {
  std::string text = "ended by signal " + std::to_string(signal);
  if (const char* description = ::sigdescr_np(signal)) text.append(" (").append(description).append(")");
  return text;
}

}  // namespace quillet::platform
