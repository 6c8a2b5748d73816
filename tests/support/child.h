#pragma once
// A child process of the test with pipes on its three standard streams, for driving the
// real quillet binary the way a front end does.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/pipe_host.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quillet::testing {

using quillet::test::TempDir;


class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env_overrides) {
    // A program that died early shows as a failed assertion, not as the test binary
    // killed by a write into its closed input.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env_overrides) env[k] = v;
    std::vector<std::string> env_s;
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program starts as from a shell, with the signals this test ignores (a
    // write into a closed pipe, a write past the file-size limit) at their defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    out_reader_ = std::make_unique<LineReader>(stdout_);
    err_reader_ = std::make_unique<LineReader>(stderr_);
  }
  ~Child() {
    close_stdin();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdout_, stderr_}) ::close(fd);
  }
  bool started() const { return pid_ > 0; }
  void send(std::string_view line) {
    std::string s(line);
    s.push_back('\n');
    ssize_t n = ::write(stdin_, s.data(), s.size());
    (void)n;
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  std::optional<std::string> line(std::chrono::milliseconds t = std::chrono::seconds(20)) { return out_reader_->next(t); }
  // Sends one request and returns its reply line ("<no reply>" on a time-out).
  std::string call(int id, std::string_view cmd, std::string_view args = "{}") {
    send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) + "\",\"args\":" +
         std::string(args) + "}");
    return line().value_or("<no reply>");
  }
  // Reads lines until the reply to request `id`; the lines before it (events) go to
  // `other` when given. Empty when no reply comes in time.
  std::string reply_to(int id, const std::function<void(const std::string&)>& other = {},
                       std::chrono::milliseconds t = std::chrono::seconds(60)) {
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    while (auto next = line(t)) {
      if (next->rfind(prefix, 0) == 0) return *next;
      if (other) other(*next);
    }
    return "";
  }
  std::optional<std::string> err_line(std::chrono::milliseconds t = std::chrono::seconds(20)) { return err_reader_->next(t); }
  // Reads standard error until a line that is `wanted` whole; false once no line
  // comes for `t`.
  bool err_line_seen(std::string_view wanted, std::chrono::milliseconds t = std::chrono::seconds(20)) {
    while (const std::optional<std::string> next = err_line(t))
      if (*next == wanted) return true;
    return false;
  }
  // Waits for the exit; returns the exit code, or -1 on a time-out or a signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  bool exited_ = false;
  std::unique_ptr<LineReader> out_reader_, err_reader_;
};

}  // namespace quillet::testing
