#include "delivery/delivery_runs/run_ends.h"

#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "db/destination/destination_job_state.h"
#include "lib/runtime.h"
#include "services/services.h"

namespace quillet::delivery::delivery_runs {

namespace {

// A disk stays full for a while: the pause between tries.
constexpr std::chrono::milliseconds kRunEndRetryInterval{1000};

// What a job's row can show while the end of its run is not stored: the last state
// the run got onto it.
const std::vector<std::string_view>& states_of_an_unstored_end() {
  static const std::vector<std::string_view> states{"starting", "running", "waiting_for_user", "cancelling",
                                                    "result_pending"};
  return states;
}

}  // namespace

DestinationRunEnds::DestinationRunEnds(Services& services, runner::automation_runner::AutomationRunnerService& runner)
    : services_(services), runner_(runner) {
  // Without a thread the kept ends are still written before each next run.
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  } catch (const std::system_error&) {
  }
}

DestinationRunEnds::~DestinationRunEnds() { stop(); }

Status DestinationRunEnds::store(const std::string& job_id, const std::string& state,
                                 const std::optional<std::string>& error) {
  std::lock_guard lock(mu_);
  Status stored = db::set_destination_job_state(services_.catalog(), job_id, state, error);
  if (stored.ok()) {
    kept_.erase(job_id);
  } else {
    kept_[job_id] = End{state, error};
    wake_.notify_all();
  }
  return stored;
}

bool DestinationRunEnds::fail_start(const std::string& job_id, std::string_view checked_state,
                                    const std::string& error, bool after_start) {
  std::lock_guard lock(mu_);
  std::vector<std::string_view> expected{checked_state};
  if (after_start) expected.push_back("starting");
  Result<bool> marked = db::set_destination_job_state_if(services_.catalog(), job_id, expected, "failed", error);
  if (marked.ok()) return *marked;
  if (after_start) {
    kept_[job_id] = End{"failed", error};
    wake_.notify_all();
  }
  return true;
}

void DestinationRunEnds::settle() {
  std::lock_guard lock(mu_);
  settle_locked();
}

void DestinationRunEnds::settle_locked() {
  for (auto it = kept_.begin(); it != kept_.end();) {
    const auto& [job_id, end] = *it;
    Result<bool> landed =
        db::set_destination_job_state_if(services_.catalog(), job_id, states_of_an_unstored_end(), end.state, end.error);
    if (!landed) {
      ++it;
      continue;
    }
    if (*landed) {
      if (auto guard = runner_.cell().lock.lock()) {
        AutomationRunnerStatus& shown = runner_.cell().state.last_status;
        if (!shown.active && shown.job_id == job_id && shown.state == end.state) shown.message = end.error;
      }
    }
    it = kept_.erase(it);
  }
}

void DestinationRunEnds::run(std::stop_token stop) {
  set_current_thread_name("destination-run-ends");
  std::unique_lock lock(mu_);
  while (wake_.wait(lock, stop, [this] { return !kept_.empty(); })) {
    wake_.wait_for(lock, stop, kRunEndRetryInterval, [] { return false; });
    if (stop.stop_requested()) return;
    settle_locked();
  }
}

void DestinationRunEnds::request_stop() { thread_.request_stop(); }

void DestinationRunEnds::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillet::delivery::delivery_runs
