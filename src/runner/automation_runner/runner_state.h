#pragma once
// The automation runner's shared bookkeeping: one record behind one lock, created
// once at set-up and never persisted, so every start of the program begins idle.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "runner/automation_runner/run_mode.h"
#include "runner/automation_runner/run_owner.h"
#include "lib/json/value.h"
#include "lib/poisoning_mutex.h"
#include "models/automation/runner_records.h"

namespace quillet::runner::automation_runner {

class RunningConnector;

// A child's standard input as the runner writes to it: one command per line, in
// the order sent. A send never waits for the child to read; lines are dropped
// once the input is closed.
class ConnectorInput {
 public:
  virtual ~ConnectorInput() = default;
  virtual void send(const json::Value& command) = 0;
};

// The Gemini web account a browser session serves.
struct LaneAccount {
  std::string account_id;
  std::string account_label;
};

// One connector child process now running.
struct RunnerProcess {
  std::string key;  // a random version-4 UUID, hyphenated lower case
  // The child with its input, readers and watchdog; absent only in tests of the
  // bookkeeping itself.
  std::shared_ptr<RunningConnector> child;
  // The child's input; tests of the protocol put a recorder here.
  std::shared_ptr<ConnectorInput> input;
  RunMode mode = RunMode::login;
  AutomationRunnerStatus status;  // its "mode" is the name of `mode`
  // Whose job the run carries out; none for a run without one.
  std::shared_ptr<RunOwner> owner;
  std::optional<std::string> destination_id;  // destination runs only
  std::optional<std::filesystem::path> transfer_csv_dir;
  std::optional<std::string> transfer_profile_id;
  std::optional<std::string> account_id;
  std::chrono::steady_clock::time_point deadline;
  // Fired by cancel, kill, the run time limit, the run finish and the program's
  // exit; whatever works for the run stops with it, its host transfers included.
  std::stop_source cancel;
  // asset id -> canonical local files the run may upload by host transfer
  std::map<std::string, std::set<std::filesystem::path>> allowed_transfer_files;
  bool host_transfer = false;
  bool cancel_requested = false;
  bool timed_out = false;
  // Killed because the program is leaving: its end writes no final state, so the
  // next start's repair finds the job as the run left it.
  bool ended_by_exit = false;
};

struct RunnerState {
  std::vector<RunnerProcess> processes;  // in start order
  AutomationRunnerStatus last_status;
  std::set<std::string> finishing_destinations;
  // process key -> final status of an ended session, batch or keyword run
  std::map<std::string, AutomationRunnerStatus> finished_statuses;
  std::map<std::string, LaneAccount> lane_accounts;  // process key -> account
  std::set<std::string> abandoned_sessions;          // process keys
  // Held by a command that empties a browser profile: no process starts meanwhile.
  bool reserved = false;
};

// active false, state "idle", every optional member absent, no destination runs.
AutomationRunnerStatus idle_runner_status();
RunnerState new_runner_state();

// The lock that guards every member together. It turns broken when an operation
// fails part-way while holding it; the runner's operations then refuse with their
// coded errors rather than trust a half-changed record.
struct RunnerStateCell {
  PoisoningMutex lock;
  RunnerState state = new_runner_state();
};

}  // namespace quillet::runner::automation_runner
