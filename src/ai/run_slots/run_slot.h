#pragma once
// One kind of run, at most one at a time in a service context: which run holds the
// slot, the stop source that cancels it, and the task that works it. A second run
// of the kind is refused while one holds the slot, and every run once the slot
// stops; stop() cancels the run and waits for its task. The slots of a context
// enrol in one list (RunSlots), which answers whether any run is at work.
//
// A run cancelled because the program is on its way out is not cancelled by the
// user: it tells the two apart by `Services::exiting()` and then writes no end
// state, leaving its rows for the next start's repair.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/poisoning_mutex.h"
#include "lib/result.h"
#include "lib/task_group.h"

namespace quillet {
class Services;
}

namespace quillet::runner::automation_runner {
class AutomationRunnerService;
}

namespace quillet::ai::run_slots {

class RunSlot;

// Every run slot of a service context, a part built before them; each slot enrols
// as it is built, and the list never changes afterwards.
class RunSlots {
 public:
  RunSlots() = default;
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  void enrol(RunSlot& slot) { slots_.push_back(&slot); }
  // A run holds one of the slots, or a slot's lock broke (it cannot say it is idle).
  bool any_at_work() const;

 private:
  std::vector<RunSlot*> slots_;
};

// The slot taken for one run: its id and the source that cancels it.
struct RunClaim {
  std::string run_id;
  std::stop_source cancel;
};

class RunSlot {
 public:
  using Guard = PoisoningMutex::Guard;

  // The run's task goes to the context's task pool under `task_name`.
  RunSlot(Services& services, RunSlots& list, std::string task_name);
  ~RunSlot();
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

  // The slot's lock; nothing once a holder ended abnormally (it stays broken: no
  // run starts beside a state nobody can vouch for).
  std::optional<Guard> lock() { return mu_.lock(); }

  // With the lock held:
  bool running(const Guard&) const { return run_id_.has_value(); }
  bool holds(const Guard&, std::string_view run_id) const { return run_id_ && *run_id_ == run_id; }
  // Takes the slot for the run; nothing while a run holds it or once the slot stops.
  std::optional<RunClaim> claim(const Guard&, std::string run_id);
  // The cancel of the run that holds the slot, when it is `run_id`.
  std::optional<std::stop_source> cancel_of(const Guard&, std::string_view run_id) const;
  // Lets the slot go when `run_id` holds it.
  void release(const Guard&, std::string_view run_id);

  // Works the claimed run on the slot's task: `work` (its cancel also fires when
  // the slot stops), then the slot lets the run go (unless the lock broke), then
  // `after`, however `work` ended.
  void launch(RunClaim claim, std::function<void()> work, std::function<void()> after = {});

  // A run holds the slot, or the lock broke.
  bool at_work();
  // Refuses every later run and cancels the running one; returns at once.
  void request_stop();
  // request_stop(), then waits until the run's task has ended. Safe to call again.
  void stop();

 protected:
  Services& services_;

 private:
  PoisoningMutex mu_;
  std::optional<std::string> run_id_;          // guarded by mu_
  std::optional<std::stop_source> cancel_;     // guarded by mu_, the running run's
  std::stop_source closing_;
  TaskGroup tasks_;
};

// The rule of a run that needs the connector runner at its start: refused with
// "quillet:automationAlreadyRunning" while the runner has an active process; a
// status read's own error unchanged.
Status require_idle_runner(runner::automation_runner::AutomationRunnerService& runner);

}  // namespace quillet::ai::run_slots
