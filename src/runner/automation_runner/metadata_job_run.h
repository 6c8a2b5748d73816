#pragma once
// A prepared metadata job run by its connector (run mode "job"): the job's row
// follows the run, and once the process has ended the answers it left are
// validated into the job's items.

#include <memory>
#include <string>

#include "lib/result.h"
#include "runner/automation_runner/run_owner.h"

namespace quillet {
class Services;
}

namespace quillet::runner::automation_runner {

// The owner of a run of the job: "running" once started, the state of a resumed,
// signed-in or waiting run, "cancelling" on a cancel, then the end state; a run
// that ended "awaiting_validation" ends validated or "validation_failed". Every end
// is stored as any automation job's (job_ends.h): refused, it is kept until it
// lands and told at once on the runner's event ("automation_job_end_not_saved"),
// and once it has landed (the validation following it) or been dropped, told
// again ("automation_job_end_saved").
//
// With `claimed`, the owner of a start: its claim, under the runner's admission
// lock, clears the job's last results and marks it "starting" in one write
// (automation_result::claim_automation_results), setting `*claimed` once that has
// landed: a claim refused or cut short leaves the job as it was.
// The exit's stop takes that lock too, so a start either finds the program leaving
// before it has touched the job (the exit's cancel error), or has its connector
// listed before the stop looks, which then cuts it as it cuts any running job.
std::shared_ptr<RunOwner> metadata_job_owner(Services& services, std::string job_id,
                                             std::shared_ptr<bool> claimed = nullptr);

// At start-up, before the runs still in flight are failed as interrupted: a job
// whose connector exited 0 (the run records that in the job's folder before its
// end is stored) but whose end never landed (refused, then the program stopped)
// takes that end, "awaiting_validation", and every job awaiting its validation is
// validated as the run's end would have validated it. A job in flight without the
// record is left to the interrupted-run repair. Fails with the catalog's error
// when a job's end cannot be written; a validation is stored as a run's is.
Status settle_exited_metadata_runs(Services& services);

// A start that failed after the job was reset: the job is ready again (`state`)
// with the start's error, kept and told as a run's end is when refused.
void restore_unstarted_metadata_job(Services& services, const std::string& job_id, const std::string& state,
                                    const std::string& error);

}  // namespace quillet::runner::automation_runner
