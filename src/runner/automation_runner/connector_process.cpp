#include "runner/automation_runner/connector_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "lib/errors.h"
#include "lib/json/write.h"

namespace quillet::runner::automation_runner {

using SteadyClock = std::chrono::steady_clock;

struct RunningConnector::State {
  platform::ChildProcess child;
  SteadyClock::time_point deadline;
  std::optional<std::string> job_id;
  WatchOptions options;
  ConnectorCallbacks callbacks;
  SecretRedaction redaction;
  pid_t pid = 0;

  std::mutex child_lock;  // the child handle is not shared between threads unguarded

  // The child's input: lines queued by send and written, in order, by a writer
  // thread of their own, so that no sender (a cancel, the answer to a request)
  // waits on a connector that has stopped reading. The descriptor is the
  // writer's; `wake_fd` cuts a write blocked on a full pipe once the input closes.
  std::mutex input_lock;
  std::condition_variable input_changed;
  std::deque<std::string> input_lines;
  bool input_closed = false;
  int stdin_fd = -1;
  int wake_fd = -1;

  // Fired by a user cancel: from then on the watchdog leaves the kill to the cancel.
  std::stop_source user_cancel;
  // Fired when the run time limit has passed.
  std::stop_source time_limit;

  std::mutex done_lock;
  std::condition_variable done_changed;
  int readers_running = 0;
  bool finished = false;

  explicit State(platform::ChildProcess c) : child(std::move(c)) {}

  ~State() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void kill() {
    std::lock_guard lock(child_lock);
    child.kill();
  }

  void write_line(std::string line) {
    {
      std::lock_guard lock(input_lock);
      if (input_closed) return;
      input_lines.push_back(std::move(line));
    }
    input_changed.notify_one();
  }

  // Drops what is still queued and ends the writer, cutting a write it is blocked in.
  void close_stdin() {
    {
      std::lock_guard lock(input_lock);
      if (input_closed) return;
      input_closed = true;
      input_lines.clear();
    }
    input_changed.notify_one();
    const std::uint64_t one = 1;
    if (wake_fd >= 0) static_cast<void>(::write(wake_fd, &one, sizeof one));
  }

  // The whole line, or false once the input closed or the child can no longer
  // take it (a dead child's pipe, a write error).
  bool write_all(std::string_view line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(stdin_fd, line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd fds[2] = {{stdin_fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  void write_input() {
    // A child that closed its input makes the write fail with EPIPE; the signal that
    // comes with it would end the whole process wherever SIGPIPE keeps its default.
    // Blocked here, it stays pending on this thread and goes with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(input_lock);
        input_changed.wait(lock, [&] { return input_closed || !input_lines.empty(); });
        if (input_closed) break;
        line = std::move(input_lines.front());
        input_lines.pop_front();
      }
      // A failed write is the watchdog's business (a dead child); what follows is dropped.
      if (!write_all(line)) {
        std::lock_guard lock(input_lock);
        input_closed = true;
        input_lines.clear();
        break;
      }
    }
    ::close(stdin_fd);
    stdin_fd = -1;
  }

  void reader_ended() {
    std::lock_guard lock(done_lock);
    --readers_running;
    done_changed.notify_all();
  }

  bool wait_for_readers(std::chrono::milliseconds bound) {
    std::unique_lock lock(done_lock);
    return done_changed.wait_for(lock, bound, [&] { return readers_running == 0; });
  }

  void finish(ConnectorExit exit) {
    close_stdin();
    exit.timed_out = time_limit.stop_requested();
    if (callbacks.on_finish) callbacks.on_finish(std::move(exit));
    std::lock_guard lock(done_lock);
    finished = true;
    done_changed.notify_all();
  }

  std::string timeout_cancel_line() const {
    json::Object o;
    o.insert("type", json::Value("cancel"));
    o.insert("jobId", job_id ? json::Value(*job_id) : json::Value(nullptr));
    return json::write_compact(json::Value(std::move(o))) + "\n";
  }

  // Once the child has ended: let the readers hand on what it wrote last, end what
  // it left in its group, then reap it. Readers still blocked after the bound mean
  // something the connector started holds a pipe; the group is killed so they see
  // the end too. What it left without a pipe (a browser, a helper) is asked to end,
  // then killed: unreaped, the child keeps its group's id, so only what it left is
  // reached. Not under the child's lock, so that the exit's kill cuts the grace short.
  ConnectorExit collect_exit() {
    if (!wait_for_readers(options.stream_end_wait)) kill();
    child.end_group_leftovers(options.leftover_grace);
    std::lock_guard lock(child_lock);
    auto code = child.try_wait();
    if (!code.ok()) return ConnectorExit{std::nullopt, std::string(code.error()), false};
    if (!*code) return ConnectorExit{std::nullopt, "the connector process did not end", false};
    return ConnectorExit{**code, {}, false};
  }

  void watch() {
    std::optional<SteadyClock::time_point> timeout_at;
    for (;;) {
      std::this_thread::sleep_for(options.tick);
      bool fired = false;
      {
        std::unique_lock lock(child_lock);
        auto exited = child.peek_exited();
        if (!exited.ok()) {
          lock.unlock();
          finish(ConnectorExit{std::nullopt, std::string(exited.error()), false});
          return;
        }
        if (*exited) {
          lock.unlock();
          finish(collect_exit());
          return;
        }
        if (!user_cancel.stop_requested()) {
          const auto now = SteadyClock::now();
          if (!timeout_at && now >= deadline) {
            time_limit.request_stop();
            write_line(timeout_cancel_line());
            timeout_at = now;
            fired = true;
          } else if (timeout_at && now - *timeout_at >= options.kill_delay) {
            child.kill();
          }
        }
      }
      if (fired && callbacks.on_timeout) callbacks.on_timeout();
    }
  }
};

RunningConnector::RunningConnector(std::shared_ptr<State> state) : s_(std::move(state)) {}
RunningConnector::~RunningConnector() = default;

Result<std::shared_ptr<RunningConnector>> RunningConnector::start(platform::ChildProcess child,
                                                                  SteadyClock::time_point deadline,
                                                                  std::optional<std::string> job_id,
                                                                  WatchOptions options,
                                                                  ConnectorCallbacks callbacks,
                                                                  SecretRedaction redaction) {
  auto s = std::make_shared<State>(std::move(child));
  s->pid = s->child.pid();
  s->deadline = deadline;
  s->job_id = std::move(job_id);
  s->options = options;
  s->callbacks = std::move(callbacks);
  s->redaction = std::move(redaction);
  s->stdin_fd = s->child.take_stdin_fd();
  int out_fd = s->child.take_stdout_fd();
  int err_fd = s->child.take_stderr_fd();
  // Only this end of the pipe: the child's own end stays blocking.
  if (s->stdin_fd >= 0) {
    const int flags = ::fcntl(s->stdin_fd, F_GETFL);
    if (flags >= 0) static_cast<void>(::fcntl(s->stdin_fd, F_SETFL, flags | O_NONBLOCK));
  }
  s->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  auto fail_start = [&](const std::system_error& e, int unstarted_fd) {
    if (unstarted_fd >= 0) ::close(unstarted_fd);
    s->close_stdin();
    // The readers already running end once the killed child's pipes close.
    std::lock_guard lock(s->child_lock);
    s->child.terminate();
    return fail_coded(err::automationRunnerStart, e.what());
  };

  auto sink = [s](json::Value event) {
    if (s->callbacks.on_message) s->callbacks.on_message(std::move(event));
  };
  auto stop = [s] { s->kill(); };
  s->readers_running = 2;
  try {
    std::thread([s, out_fd, sink, stop] {
      read_connector_stdout(out_fd, s->options.limits, sink, stop, s->redaction);
      s->reader_ended();
    }).detach();
  } catch (const std::system_error& e) {
    ::close(out_fd);
    return fail_start(e, err_fd);
  }
  try {
    std::thread([s, err_fd, sink, stop] {
      read_connector_stderr(err_fd, s->options.limits, sink, stop, s->redaction);
      s->reader_ended();
    }).detach();
  } catch (const std::system_error& e) {
    s->reader_ended();
    return fail_start(e, err_fd);
  }
  if (s->stdin_fd >= 0 && s->wake_fd >= 0) {
    try {
      std::thread([s] { s->write_input(); }).detach();
    } catch (const std::system_error& e) {
      return fail_start(e, -1);
    }
  } else {
    // Without its writer the input takes nothing: every line is dropped.
    s->close_stdin();
  }
  try {
    std::thread([s] { s->watch(); }).detach();
  } catch (const std::system_error& e) {
    return fail_start(e, -1);
  }
  return std::shared_ptr<RunningConnector>(new RunningConnector(std::move(s)));
}

pid_t RunningConnector::pid() const { return s_->pid; }

void RunningConnector::send(const json::Value& command) { s_->write_line(json::write_compact(command) + "\n"); }

void RunningConnector::kill() { s_->kill(); }

void RunningConnector::mark_cancel_requested() { s_->user_cancel.request_stop(); }

bool RunningConnector::timed_out() const { return s_->time_limit.stop_requested(); }

bool RunningConnector::finished() const {
  std::lock_guard lock(s_->done_lock);
  return s_->finished;
}

void RunningConnector::wait_finished() {
  std::unique_lock lock(s_->done_lock);
  s_->done_changed.wait(lock, [&] { return s_->finished; });
}

}  // namespace quillet::runner::automation_runner
