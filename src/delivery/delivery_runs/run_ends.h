#pragma once
// The end states of delivery runs that could not be stored when the run ended (a
// full disk): kept, and written again on a short timer and before the next run
// starts, until each lands. Until then the job's row still shows its run. What is
// still kept when the program leaves is left for the start-up repair, as after a
// kill.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "lib/result.h"

namespace quillet {
class Services;
}
namespace quillet::runner::automation_runner {
class AutomationRunnerService;
}

namespace quillet::delivery::delivery_runs {

// A part of the service context, built after the runner whose status it mends. Its
// thread waits until an end is kept; a stopped one still stores, without retries.
class DestinationRunEnds {
 public:
  DestinationRunEnds(Services& services, runner::automation_runner::AutomationRunnerService& runner);
  ~DestinationRunEnds();
  DestinationRunEnds(const DestinationRunEnds&) = delete;
  DestinationRunEnds& operator=(const DestinationRunEnds&) = delete;

  // Writes the job's end state and error (none clears it). A write that fails is
  // kept, in place of what was kept for the job, and its error returned; one that
  // lands drops what was kept.
  Status store(const std::string& job_id, const std::string& state, const std::optional<std::string>& error);
  // A start that failed: the job's row says "failed" with the error, but only while
  // it is still where the start found it (`checked_state`) or, after a start that
  // may have claimed it, shows the start. A cancel that came in meanwhile keeps its
  // row. False when the job had moved on. A write that fails after a start counts as
  // done: it is kept and tried again as an unstored end is, so that no row is left
  // showing a run that never started once the disk works again.
  bool fail_start(const std::string& job_id, std::string_view checked_state, const std::string& error,
                  bool after_start);
  // Writes what is kept now. Each lands only over a row that still shows its run; a
  // job moved on meanwhile (a restored backup interrupts it) keeps its row. Once an
  // end has landed, the runner's status, when it still shows that end, shows the
  // job's error in place of why it was not stored.
  void settle();

  void request_stop();
  void stop();

 private:
  struct End {
    std::string state;
    std::optional<std::string> error;
  };
  void settle_locked();
  void run(std::stop_token stop);

  Services& services_;
  runner::automation_runner::AutomationRunnerService& runner_;
  // Guards `kept_` and is held across every write of an end, so that a retry of an
  // older end never lands over a newer one of the same job.
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::string, End> kept_;  // job id -> its end
  std::jthread thread_;              // last: it ends before the members it uses
};

}  // namespace quillet::delivery::delivery_runs
