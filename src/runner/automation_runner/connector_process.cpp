#include "runner/automation_runner/connector_process.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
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

  std::mutex stdin_lock;
  int stdin_fd = -1;

  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> timed_out{false};

  std::mutex done_lock;
  std::condition_variable done_changed;
  int readers_running = 0;
  bool finished = false;

  explicit State(platform::ChildProcess c) : child(std::move(c)) {}

  ~State() {
    if (stdin_fd >= 0) ::close(stdin_fd);
  }

  void kill() {
    std::lock_guard lock(child_lock);
    child.kill();
  }

  void write_line(const std::string& line) {
    std::lock_guard lock(stdin_lock);
    if (stdin_fd < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(stdin_fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  void close_stdin() {
    std::lock_guard lock(stdin_lock);
    if (stdin_fd >= 0) ::close(stdin_fd);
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
    exit.timed_out = timed_out.load();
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

  // Once the child has ended: let the readers hand on what it wrote last, then
  // reap it. Readers still blocked after the bound mean something the connector
  // started holds a pipe; the group is killed so they see the end too.
  ConnectorExit collect_exit() {
    if (!wait_for_readers(options.stream_end_wait)) kill();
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
        if (!cancel_requested.load()) {
          const auto now = SteadyClock::now();
          if (!timeout_at && now >= deadline) {
            timed_out = true;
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

  auto fail_start = [&](const std::system_error& e, int unstarted_fd) {
    if (unstarted_fd >= 0) ::close(unstarted_fd);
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

void RunningConnector::mark_cancel_requested() { s_->cancel_requested = true; }

bool RunningConnector::timed_out() const { return s_->timed_out.load(); }

bool RunningConnector::finished() const {
  std::lock_guard lock(s_->done_lock);
  return s_->finished;
}

void RunningConnector::wait_finished() {
  std::unique_lock lock(s_->done_lock);
  s_->done_changed.wait(lock, [&] { return s_->finished; });
}

}  // namespace quillet::runner::automation_runner
