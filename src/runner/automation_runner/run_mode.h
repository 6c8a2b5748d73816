#pragma once
// The purpose a connector process is started for. It decides the run's time
// limit, which runs may share the runner, what its messages move and its end
// state; the front end sees it by its name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillet::runner::automation_runner {

enum class RunMode { job, login, destination_run, browser_session, browser_batch, keyword_candidates };

inline constexpr std::uint64_t kStandardRunMs = 1'200'000;
inline constexpr std::uint64_t kLoginRunMs = 1'800'000;
inline constexpr std::uint64_t kLongRunMs = 43'200'000;
// A destination run of a connector with this capability gets the long time limit.
inline constexpr std::string_view kLongProcessingCapability = "long-processing-destination-v1";

// What differs from mode to mode; one row per mode, in the enum's order.
struct RunModeRow {
  RunMode mode;
  std::string_view name;  // the front end's and the connector's (QUILLET_RUN_MODE)
  // A run the AI side starts and then waits for: its final status is kept for the
  // waiter.
  bool waited;
  std::string_view done_state;  // the end state of a run whose process exited with 0
  std::uint64_t time_limit_ms;
  bool long_when_capable;  // kLongRunMs with kLongProcessingCapability
  // Counted in the maker's usage figures (a start, a failure); a login is not a
  // use of the connector.
  bool counts_as_use;
};

inline constexpr std::array<RunModeRow, 6> kRunModes{{
    {RunMode::job, "job", false, "awaiting_validation", kStandardRunMs, false, true},
    {RunMode::login, "login", false, "login_ready", kLoginRunMs, false, false},
    {RunMode::destination_run, "destination_run", false, "result_pending", kStandardRunMs, true, true},
    {RunMode::browser_session, "browser_session", true, "completed", kLongRunMs, false, true},
    {RunMode::browser_batch, "browser_batch", true, "completed", kStandardRunMs, false, true},
    {RunMode::keyword_candidates, "keyword_candidates", true, "completed", kStandardRunMs, false, true},
}};

constexpr bool run_mode_rows_in_order() {
  for (std::size_t i = 0; i < kRunModes.size(); ++i)
    if (static_cast<std::size_t>(kRunModes[i].mode) != i) return false;
  return true;
}
static_assert(run_mode_rows_in_order(), "kRunModes lists each mode once, in the enum's order");

constexpr const RunModeRow& run_mode_row(RunMode mode) { return kRunModes[static_cast<std::size_t>(mode)]; }

// "job", "login", "destination_run", "browser_session", "browser_batch", "keyword_candidates".
constexpr std::string_view run_mode_name(RunMode mode) { return run_mode_row(mode).name; }

// The mode of a name; none for a name no mode has.
constexpr std::optional<RunMode> run_mode_from_name(std::string_view name) {
  for (const RunModeRow& row : kRunModes)
    if (row.name == name) return row.mode;
  return std::nullopt;
}

// The modes of the runs the AI side starts and then waits for (its browser
// sessions and batches, the keyword-candidate runs): their final status is kept
// for the waiter.
constexpr bool is_waited_run_mode(RunMode mode) { return run_mode_row(mode).waited; }

}  // namespace quillet::runner::automation_runner
