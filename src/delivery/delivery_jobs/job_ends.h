#pragma once
// The end of a delivery job's run, one way for every end: a run's, a start's that
// failed after its claim, that of a job whose run folder could not be built. The
// end's write goes through the context's RunKeeper: refused (a full disk, a write
// the catalog refuses), it is kept and written again until it lands, and then only
// over a row that still shows the run, so that a job moved on meanwhile (a
// restored backup interrupts it) keeps its row. The front end is told at once on
// the runner's event {"type":"destination_job_end_not_saved", jobId, state (what
// the job is to read), error (the job's error to be), message (why it is not
// stored)}, and again once the kept end has landed or was dropped because its row
// had moved on: {"type":"destination_job_end_saved", jobId, state (what the row
// reads now)}; the runner's status, while it still shows the end as told, shows
// the landed state and the job's error in place of why it was not stored.
//
// What follows an end (a run's result applied) is part of it, as for every kind
// (services/run_keeper.h): it runs once the end's state is on the row, outside the
// keeper's lock while the job's end stays held, and a refusal of the catalog there
// keeps the end as well, so that a delivery whose files went out lands as its
// result says once the catalog takes it, not failed for good on a moment's
// refusal.
//
// A delivery's items are not this program's work in flight: each records what the
// agency may hold of its asset, as the connector last said. The item writes a run
// kept land before its end (the end waits for them), and the run's result, once
// applied, ends the items. An end without a result to apply (a run that failed or
// was cancelled before writing one, a start that failed, a run folder never built)
// leaves them as the run left them on purpose: a retry reads them to have the
// connector look for the assets that may be at the agency already instead of
// sending them again, and nothing moves them meanwhile, since the job no longer
// shows a run.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"
#include "models/automation/runner_records.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_jobs {

// What a job is to read once its end has landed.
struct DestinationEndLanding {
  std::string state;
  std::optional<std::string> error;
};

// What follows an end.
struct DestinationEndFollowup {
  // Once the end's state is on the row, and again at each try of a kept end until
  // it lands: the job's rows as the end leaves them, with `lands_as` set to what
  // they read (or are to read). A refusal of the catalog keeps the end; false: the
  // row has moved on and nothing is left to write.
  std::function<Result<bool>(DestinationEndLanding& lands_as)> apply;
  // While the end's state itself is refused: what the job is to read once it
  // lands, found without writing, for the front end.
  std::function<void(DestinationEndLanding& lands_as)> foresee;
};

struct DestinationEnd {
  std::string state;
  std::optional<std::string> error;
  // The first write lands only over one of these (none: whatever the row reads).
  std::vector<std::string> over;
  // A kept write lands only over one of these (none: the states of a run,
  // db::destination_job_run_states()).
  std::vector<std::string> kept_over;
  DestinationEndFollowup then;
};

// The job's end, told with `status` (the run's status: its ids and mode go with
// what is told). True once landed, false when the row had moved on, the refusal
// when kept (and told). `status` then reads the state the job reads or is to read
// and, landed, its error; kept, why it is not stored.
Result<bool> end_destination_job(Services& services, const std::string& job_id, DestinationEnd end,
                                 AutomationRunnerStatus& status);

}  // namespace quillet::delivery::delivery_jobs
