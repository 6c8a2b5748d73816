#pragma once
// Who a connector run works for. The subsystem whose job a run carries out keeps
// that job's rows, takes the items the connector commits, applies its result and
// hears its messages; the runner starts, watches and ends the process and calls
// the run's owner at the fixed points below, never writing the owner's rows
// itself. An owner lives as long as its run's process and its finish.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/automation_runner/run_mode.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/automation/runner_records.h"

namespace quillet::runner::automation_runner {

// The job states a cancel may still move to "cancelling": any other state is an
// end the run reached before the cancel got to its row.
const std::vector<std::string_view>& cancellable_job_states();

// One connector message on its way to the front end, as an owner hears it.
struct RunMessage {
  std::string_view job_id;
  RunMode mode;
  std::string_view type;
  std::string_view level;                         // the message's "level" when a text, else "info"
  const std::optional<std::string>& text;         // its clipped "message", when a text
  const std::optional<std::string>& lane_label;   // the label of the lane's account
  const json::Value& message;                     // as forwarded, a lane's "account" added
};

class RunOwner {
 public:
  virtual ~RunOwner() = default;

  // The start check, under the runner's state lock once the run is admitted and
  // before its process starts: the owner claims its job for the run. A refusal
  // ends the start with its error and leaves nothing of the run behind.
  virtual Status claim() { return {}; }
  // Under the state lock, right after the spawn: the owner's rows say the run
  // runs. A refusal kills the child and fails the start with its error.
  virtual Status mark_running() { return {}; }
  // Under the state lock, each message in the order the connector wrote them,
  // once the run's status has taken it in: rows follow the messages in order.
  virtual void record_message(const AutomationRunnerStatus& status, std::string_view type,
                              const json::Value& message);
  // Outside every lock, each message the front end is told of, just before it is.
  virtual void hear_message(const RunMessage& message);
  // The connector asks for one delivered item to be made durable before it goes
  // on: the item's asset id. Refused ("quillet:destinationResultInvalid") by an
  // owner that takes no items.
  virtual Result<std::string> commit_item(const json::Value& item);
  // A user's cancel has reached the run; outside the lock.
  virtual void cancelling() {}
  // The process has ended on its own, by a cancel or by its time limit, never by
  // the program's exit (which leaves every row for the next start). Brings
  // `final_status` (its end state decided) to the run's settled outcome; true when
  // some item of it failed. Outside every lock.
  virtual bool finish(AutomationRunnerStatus& final_status);
};

// Work above the runner that waits for it to have room (the delivery queue): told
// after every run's end, once its owner has finished, unless the program is
// leaving.
class RunnerQueue {
 public:
  virtual ~RunnerQueue() = default;
  virtual void run_ended() = 0;
};

}  // namespace quillet::runner::automation_runner
