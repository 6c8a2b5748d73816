#pragma once
// The purpose a connector process is started for. It decides the run's time
// limit, which runs may share the runner, what its messages move and its end
// state; the front end sees it by its name.

#include <string_view>

namespace quillet::runner::automation_runner {

enum class RunMode { job, login, destination_run, browser_session, browser_batch, keyword_candidates };

// "job", "login", "destination_run", "browser_session", "browser_batch", "keyword_candidates".
constexpr std::string_view run_mode_name(RunMode mode) {
  switch (mode) {
    case RunMode::job: return "job";
    case RunMode::login: return "login";
    case RunMode::destination_run: return "destination_run";
    case RunMode::browser_session: return "browser_session";
    case RunMode::browser_batch: return "browser_batch";
    case RunMode::keyword_candidates: return "keyword_candidates";
  }
  return "job";
}

// The modes of the runs the AI side starts and then waits for (its browser
// sessions and batches, the keyword-candidate runs): their final status is kept
// for the waiter.
constexpr bool is_waited_run_mode(RunMode mode) {
  return mode == RunMode::browser_session || mode == RunMode::browser_batch || mode == RunMode::keyword_candidates;
}

}  // namespace quillet::runner::automation_runner
