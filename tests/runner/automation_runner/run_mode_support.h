#pragma once
// Processes made by hand in tests of the runner's bookkeeping: the mode a status
// names, set on both the process and its status.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runner/automation_runner/runner_state.h"

namespace quillet::test {

inline runner::automation_runner::RunMode run_mode_named(std::string_view name) {
  using runner::automation_runner::RunMode;
  for (RunMode mode : {RunMode::job, RunMode::login, RunMode::destination_run, RunMode::browser_session,
                       RunMode::browser_batch, RunMode::keyword_candidates})
    if (run_mode_name(mode) == name) return mode;
  ADD_FAILURE() << "no run mode is named " << name;
  return RunMode::login;
}

// The process's mode, and its status's "mode" with it.
inline void set_run_mode(runner::automation_runner::RunnerProcess& process, runner::automation_runner::RunMode mode) {
  process.mode = mode;
  process.status.mode = std::string(run_mode_name(mode));
}

}  // namespace quillet::test
