#pragma once
// The end of an automation job's run, whatever ran it: its preparation, a metadata
// connector run or a Gemini run. Every end site goes through one function, so that
// the keeper's rule (services/run_keeper.h) holds for each by construction: the
// end's write, its retry over a row that still shows the run, the end of the items
// still at work, the notices, and what follows the end.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repository/automation_jobs/job_state.h"
#include "lib/json/value.h"
#include "models/automation/jobs.h"
#include "services/run_keeper.h"

namespace quillet {
class Services;
}

namespace quillet::runner::automation_runner {

// What a job ends as: the state its row reads, and its error (while its end is
// kept, the refusal that keeps it).
struct EndedJob {
  std::string state;
  std::optional<std::string> message;
};

struct AutomationJobEnd {
  // automation_job: a preparation's or a metadata connector run's end, told as
  // "automation_job_end_not_saved" and "automation_job_end_saved"; gemini_run: a
  // Gemini run's, told as "gemini_run_end_not_saved" (with "level" "error" and
  // "details" null, as the run's other events) and "gemini_run_end_saved".
  RunKind kind = RunKind::automation_job;
  std::string job_id;
  std::string state;
  std::optional<std::string> error;
  // How the end's write ends the items still at work, in its transaction.
  db::ItemsAtWork items = db::ItemsAtWork::fail;
  // The states the end is written over; none: whatever the row shows. Kept, it
  // lands only over these, or over a state of a run when none are given.
  std::vector<std::string_view> over;
  // The state judged again from the job's rows as the write finds them (a Gemini
  // run's: answers still kept when it was told count once they have landed); none:
  // `state`.
  std::function<std::string(const AutomationJob&)> judge;
  // What follows the end once it is written, at once or once kept (a connector
  // run's validation, the runner's status): from the end as written (`ended`) to
  // what the job ends as, left in `ended`. A refusal of the catalog keeps the end,
  // which is tried again from here until it lands; false: the row has moved on,
  // and the end is dropped. None: the end itself.
  std::function<Result<bool>(EndedJob& ended)> then;
};

// Sends a notice on the run's channel, as its other events go.
using EndChannel = RunNotice<json::Object>;

struct StoredEnd {
  bool stored = false;  // false: kept
  EndedJob ended;
};

// Stores the end through the context's keeper, told on `tell`. Written at once,
// what follows it follows and the job ends as that leaves it. Refused (the end or
// what follows it), it is kept and told at once {type, jobId, state, error,
// message (why it is not stored)}, and the job ends as the end's state with the
// refusal; once it lands (and what follows it has followed) or is dropped because
// its row moved on, that is told {type, jobId, state (what the row then reads)}.
StoredEnd store_automation_job_end(Services& services, AutomationJobEnd end, EndChannel tell);

}  // namespace quillet::runner::automation_runner
