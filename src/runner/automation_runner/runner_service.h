#pragma once
// The one place that starts, tracks and stops connector processes. Several run at
// once in two cases only: the browser-session lanes of one Gemini run, and
// delivery runs of different destinations; every other run needs an idle runner.
//
// Lock order: the runner's state lock, then a process's input lock; nothing takes
// them the other way round.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runner/automation_runner/connector_launch.h"
#include "runner/automation_runner/connector_process.h"
#include "runner/automation_runner/run_mode.h"
#include "runner/automation_runner/run_owner.h"
#include "runner/automation_runner/runner_state.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/automation/runner_records.h"

namespace quillet {
class Services;
}

namespace quillet::runner::automation_runner {

inline constexpr std::string_view kRunnerEvent = "automation-runner-event";

struct RunnerOptions {
  // The watchdog's tick, the kill delay after a time-out and the stream limits.
  WatchOptions watch;
  // From a user cancel to the kill of a process that has not ended.
  std::chrono::milliseconds cancel_kill_delay{8000};
  // The run time limit of a mode (by its name); none: run_timeout_ms. Tests shorten it.
  std::function<std::uint64_t(std::string_view mode, const std::vector<std::string>& capabilities)> timeout_ms;
};

using RunOwners = std::vector<std::shared_ptr<RunOwner>>;

class AutomationRunnerService {
 public:
  // `unowned_run_owners` hear the messages of the runs the AI side starts without
  // an owner (its browser sessions and batches, its keyword-candidate runs), in
  // their order; each keeps only the job ids of its own runs. `queue` is told of
  // every run's end.
  AutomationRunnerService(Services& services, RunnerOptions options = {}, RunOwners unowned_run_owners = {},
                          std::shared_ptr<RunnerQueue> queue = {});
  ~AutomationRunnerService();
  AutomationRunnerService(const AutomationRunnerService&) = delete;
  AutomationRunnerService& operator=(const AutomationRunnerService&) = delete;

  Services& services() const { return services_; }
  RunnerStateCell& cell() { return cell_; }
  // Held across a metadata job's start: two starts at once would both find the
  // runner idle, and the loser would reset the winner's results and row.
  std::mutex& job_start_lock() { return job_start_lock_; }
  const RunnerOptions& options() const { return options_; }
  const RunOwners& unowned_run_owners() const { return unowned_run_owners_; }
  RunnerQueue* queue() const { return queue_.get(); }

  // Runs `body` on a thread of its own (kill timers, host-transfer workers); stop
  // asks it to end and waits for it. After stop nothing new starts.
  void spawn(std::function<void(std::stop_token)> body);
  // Refuses every start from now on and kills every connector still running;
  // does not wait. Each run it ends that way is left, rows and all, for the next
  // start's repair. Called by the program's exit (the context's exit token) and
  // by stop; safe to call again.
  void request_stop();
  // request_stop, then waits until each run has finished and every thread of the
  // runner has ended. The program calls it on its way out; safe to call again.
  void stop();
  // A started child, waited for by stop until its run's finish has returned: the
  // finish goes on after the run has left the list (results, the next queued run).
  void keep_until_finished(std::shared_ptr<RunningConnector> child);
  // Fired by request_stop: from then on no connector starts and no thread is spawned.
  bool stopping() const { return stop_.stop_requested(); }

 private:
  Services& services_;
  RunnerOptions options_;
  RunOwners unowned_run_owners_;
  std::shared_ptr<RunnerQueue> queue_;
  RunnerStateCell cell_;
  std::mutex job_start_lock_;
  std::mutex threads_lock_;
  std::stop_source stop_;
  std::list<std::jthread> threads_;
  std::vector<std::shared_ptr<RunningConnector>> children_;
  // Threads whose body has returned, joined and dropped by the next spawn so that a
  // long session does not keep one ended thread per cancel or transfer.
  std::vector<std::list<std::jthread>::iterator> ended_;
  // Last: gone first, so that an exit asked for during destruction finds the
  // runner whole.
  std::optional<std::stop_callback<std::function<void()>>> on_exit_;
};

// Builds the runner as a part of the context.
AutomationRunnerService& add_automation_runner(Services& services, RunnerOptions options = {},
                                               RunOwners unowned_run_owners = {},
                                               std::shared_ptr<RunnerQueue> queue = {});

// A new process key: a random version-4 UUID, hyphenated lower case.
std::string new_process_key();

// The first process's status (or the last one when none runs) with every delivery
// run listed. "quillet:automationRunnerStart" when the lock is broken.
Result<AutomationRunnerStatus> runner_status_snapshot(AutomationRunnerService& runner);
// One lane for every browser session, in start order.
Result<std::vector<AutomationLane>> list_runner_lanes(AutomationRunnerService& runner);
// A copy of the process's status; none when no process has the key.
std::optional<AutomationRunnerStatus> runner_process_status(AutomationRunnerService& runner, const std::string& key);
// The process's mode; none when no process has the key.
std::optional<RunMode> runner_process_mode(AutomationRunnerService& runner, const std::string& key);

// Keeps every process from starting while it lives (a browser profile is being
// emptied); released on destruction.
class RunnerReservation {
 public:
  explicit RunnerReservation(AutomationRunnerService& runner) : runner_(&runner) {}
  RunnerReservation(RunnerReservation&& other) noexcept : runner_(std::exchange(other.runner_, nullptr)) {}
  RunnerReservation& operator=(RunnerReservation&&) = delete;
  RunnerReservation(const RunnerReservation&) = delete;
  ~RunnerReservation();

 private:
  AutomationRunnerService* runner_;
};
// The reservation when no process runs, none is finishing and nobody holds one;
// none otherwise. "quillet:automationRunnerStart" when the lock is broken.
Result<std::optional<RunnerReservation>> reserve_idle_runner(AutomationRunnerService& runner);

// The admission rule, under the state lock. `usable_accounts` counts usable Gemini
// web accounts for a gemini-web browser session and is 1 for every other request.
bool runner_admits(const RunnerState& state, const ConnectorRunRequest& request, std::uint64_t usable_accounts);
// No running process of another kind, none of the destination, and the
// destination's last result already applied.
bool destination_run_admissible(const RunnerState& state, const std::string& destination_id);

// Starts one connector process under the given key: folders, Node, runtimes, the
// admission rule, the job rows, the spawn, then its readers and watchdog. Once the
// runner stops (the program leaves), "quillet:automationPreparationCancelled".
Result<AutomationRunnerStatus> start_connector_run(AutomationRunnerService& runner, const ConnectorRunRequest& request,
                                                   const std::string& key);
Result<AutomationRunnerStatus> start_connector_run_with_new_id(AutomationRunnerService& runner,
                                                               const ConnectorRunRequest& request);

// Cancels the first active run (no job id) or every active run of the job, tells
// the first one's owner, writes each a cancel line and kills it after the cancel
// delay unless it ended. "quillet:automationNotRunning" when nothing matched.
Result<AutomationRunnerStatus> cancel_runner_job(AutomationRunnerService& runner,
                                                 const std::optional<std::string>& job_id);
// Sets the run's cancel flag and kills its process group; an unknown key does nothing.
void kill_runner_process(AutomationRunnerService& runner, const std::string& key);
// None for an unknown key; else whether it is active and not yet cancelled.
std::optional<bool> runner_process_cancellable(AutomationRunnerService& runner, const std::string& key);
// One command line to the process; dropped when it has ended or has no input.
void send_to_runner_process(AutomationRunnerService& runner, const std::string& key, const json::Value& command);
// An active browser session whose lane account (if any) is still usable.
bool browser_session_usable(AutomationRunnerService& runner, const std::string& key);
// Drops the key's kept final status; a process still running is marked abandoned.
void forget_browser_session(AutomationRunnerService& runner, const std::string& key);
// Under the state lock: every process with the key leaves the list.
void remove_runner_entry(RunnerState& state, const std::string& key);
// {"jobId","connectorId","connectorVersion","mode","payload"} on automation-runner-event.
void emit_runner_event(Services& services, const AutomationRunnerStatus& status, json::Value payload);

}  // namespace quillet::runner::automation_runner
