#pragma once
// Runner options for tests that run real connector processes: a process's end is
// noticed within milliseconds and a kill follows soon, and a session that never
// answers ends a broken test after a minute instead of hanging it.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "services/services.h"
#include "shell/service_parts.h"

namespace quillet::test {

inline runner::automation_runner::RunnerOptions quick_runner_options() {
  using namespace std::chrono_literals;
  runner::automation_runner::RunnerOptions options;
  options.watch.tick = 20ms;
  options.watch.kill_delay = 300ms;
  options.cancel_kill_delay = 1500ms;
  options.timeout_ms = [](std::string_view, const std::vector<std::string>&) -> std::uint64_t { return 60'000; };
  return options;
}

// The program's parts over a quick runner.
inline ServiceOptions quick_runner_services(runner::automation_runner::RunnerOptions options = quick_runner_options()) {
  shell::ProgramPartOptions parts;
  parts.runner_options = std::move(options);
  return ServiceOptions{.parts = shell::program_parts(std::move(parts))};
}

}  // namespace quillet::test
