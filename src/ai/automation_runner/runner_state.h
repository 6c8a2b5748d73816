#pragma once
// The automation runner's shared bookkeeping: one record behind one lock, created
// once at set-up and never persisted, so every start of the program begins idle.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "models/automation/runner_records.h"

namespace quillet::ai::automation_runner {

// One connector child process now running. The runner's own module fills in the
// process handles; the bookkeeping needs only what identifies and describes a run.
struct RunnerProcess {
  std::string run_id;        // a random (version 4) UUID given at start
  std::string mode;          // "destination_run", "browser_session", ...
  std::string job_id;
  std::string destination_id;
  AutomationRunnerStatus status;
};

struct RunnerState {
  std::vector<RunnerProcess> processes;
  AutomationRunnerStatus last_status;
  std::set<std::string> finishing_destinations;
  std::map<std::string, AutomationRunnerStatus> finished_runs;
  // run id -> (Gemini web account id, account label)
  std::map<std::string, std::pair<std::string, std::string>> session_accounts;
  std::set<std::string> released_runs;
};

// active false, state "idle", every optional member absent, no destination runs.
AutomationRunnerStatus idle_runner_status();
RunnerState new_runner_state();

// The lock that guards every member together. `broken` is set when an operation
// fails part-way while holding it; the runner's operations then refuse with their
// coded errors rather than trust a half-changed record.
struct RunnerStateCell {
  std::mutex lock;
  bool broken = false;
  RunnerState state = new_runner_state();
};

}  // namespace quillet::ai::automation_runner
