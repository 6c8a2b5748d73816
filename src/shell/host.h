#pragma once
// The stdio shell host: stand-in for the webview shell. Requests arrive one JSON
// object per line on standard input; replies and events leave one per line on
// standard output, each written whole under one lock. Logs go to standard error.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "shell/window.h"

namespace quillet::shell {

class Host;

// One pending call's answer channel. Answers exactly once: a responder dropped
// without an answer rejects the call, so the front end never waits forever.
class Responder {
 public:
  Responder(Host* host, std::string id_json);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  // result_json: the result as JSON text.
  void resolve(std::string_view result_json);
  // error_json: the error value as JSON text (normally a JSON string).
  void reject_json(std::string_view error_json);
  // Rejects with a plain text, written as a JSON string.
  void reject(std::string_view error_text);

 private:
  Host* host_;
  std::string id_json_;
};

class Host {
 public:
  Host(int in_fd, int out_fd);
  ~Host();

  MainWindow& window() { return window_; }

  // Writes one event line: {"event":name,"payload":payload}.
  void emit(std::string_view event, std::string_view payload_json);
  // Runs the task on the event-loop thread (the thread inside run()).
  void post_main(std::function<void()> task);
  // Writes a message-box text to standard error.
  static void message_box(std::string_view message);

  // Serves requests until standard input ends and every call received has been
  // answered. Returns the exit code.
  int run();

  // Where a line with a request goes: (id as JSON text, command, args JSON value) are
  // decoded by the dispatcher, which owns the command table.
  using LineHandler = std::function<void(Host&, std::string_view line)>;
  void set_line_handler(LineHandler h) { handler_ = std::move(h); }
  // Runs on the event-loop thread once standard input has ended, before the calls
  // still in flight are waited for: what they wait on can be told to end.
  void set_input_end_handler(std::function<void()> h) { input_end_ = std::move(h); }

  void write_line(std::string_view line);
  // In-flight bookkeeping, used by Responder.
  void call_started();
  void call_finished();

 private:
  void drain_main_tasks();
  void wake();
  // Both under write_mu_.
  void write_all_locked(std::string_view bytes);
  void flush_batch_locked();
  void begin_batch();
  void end_batch();
  struct BatchScope {
    explicit BatchScope(Host& h) : host(h) { host.begin_batch(); }
    ~BatchScope() { host.end_batch(); }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;
    Host& host;
  };

  int in_fd_, out_fd_;
  int wake_fd_ = -1;
  MainWindow window_;
  LineHandler handler_;
  std::function<void()> input_end_;
  std::mutex write_mu_;
  std::mutex tasks_mu_;
  std::deque<std::function<void()>> main_tasks_;
  std::mutex pending_mu_;
  size_t pending_ = 0;
  // The thread in run(), set before it reads the first request.
  std::thread::id loop_thread_;
  bool output_broken_ = false;
  // Lines the loop thread answered while handling one read of standard input,
  // written together when that read's lines are done (one wake-up of the front
  // end instead of one per answer). Any other line flushes them first, so the
  // order of all lines stays the order in which they were written.
  std::string batch_;
  bool batching_ = false;
};

}  // namespace quillet::shell
