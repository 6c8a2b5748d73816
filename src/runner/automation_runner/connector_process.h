#pragma once
// One running connector child: its standard input with a writer thread of its own,
// its two output readers and its watchdog. The watchdog is the only thread that notices the
// exit; it hands the exit on only after both readers have reached the end of their
// streams, so the connector's closing message is handled before the run finishes,
// and after what the connector left in its process group has ended: a run's end
// leaves nothing of it running there.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runner/automation_runner/output_readers.h"
#include "runner/automation_runner/runner_state.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "platform/process.h"

namespace quillet::runner::automation_runner {

struct WatchOptions {
  std::chrono::milliseconds tick{200};
  // From the time-out's cancel line to the kill of a process that ignored it.
  std::chrono::milliseconds kill_delay{8000};
  // How long an exited process's readers may take to reach the end of their
  // streams (a descendant may still hold a pipe) before the group is killed.
  std::chrono::milliseconds stream_end_wait{2000};
  // From the SIGTERM to what an ended connector left in its process group to the
  // kill of what did not end on it.
  std::chrono::milliseconds leftover_grace{2000};
  StreamLimits limits;
};

// How the process ended: its exit code (128 + signal), or the text of the error
// that kept it from being read.
struct ConnectorExit {
  std::optional<int> code;
  std::string error;
  bool timed_out = false;
};

struct ConnectorCallbacks {
  EventSink on_message;                        // from either reader
  std::function<void()> on_timeout;            // after the time-out's cancel line
  std::function<void(ConnectorExit)> on_finish;  // once, on the watchdog thread
};

class RunningConnector final : public ConnectorInput {
 public:
  // Takes a child spawned with pipes on all three streams and starts the readers
  // (stdout first) and the watchdog. `job_id` goes into the time-out's cancel line;
  // `redaction` hides the secret the run was handed from both streams.
  static Result<std::shared_ptr<RunningConnector>> start(platform::ChildProcess child,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         std::optional<std::string> job_id,
                                                         WatchOptions options, ConnectorCallbacks callbacks,
                                                         SecretRedaction redaction = {});
  ~RunningConnector() override;
  RunningConnector(const RunningConnector&) = delete;
  RunningConnector& operator=(const RunningConnector&) = delete;

  pid_t pid() const;
  // One command as a compact JSON line, queued for the writer: never waits for the
  // child to read. Dropped once the input is closed; a failed write drops it and
  // every later line (a dead child is the watchdog's business).
  void send(const json::Value& command) override;
  // SIGKILL to the child's whole process group.
  void kill();
  // A user cancel: from now on the watchdog neither times the run out nor kills
  // it; whoever cancelled owns the kill timer.
  void mark_cancel_requested();
  bool timed_out() const;
  // Blocks until the watchdog has handed on the exit.
  void wait_finished();
  // Whether the exit has been handed on.
  bool finished() const;

 private:
  struct State;
  explicit RunningConnector(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

}  // namespace quillet::runner::automation_runner
