#pragma once
// Creating an automation job and preparing its inputs as the task of the context's
// preparation slot, one preparation at a time; cancelling that preparation. A
// recent failed job for the same selection, connector version and batch size whose
// inputs are still valid is taken up again instead of making a new one.
//
// Every preparation ends with one `automation-preparation-event` {jobId, state,
// message}; so does a create whose disk check failed. A preparation stopped by the
// program's exit ends with neither: its job stays "preparing" for the next start's
// repair. An end the catalog refuses (that of a preparation, of a create whose disk
// check failed, of a claim refused) is kept until it lands and told at once on the
// same event {type "automation_job_end_not_saved", jobId, state, error, message},
// and again once it has landed or been dropped {type "automation_job_end_saved",
// jobId, state}.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/automation_jobs/job_creation.h"
#include "ai/run_slots/run_slot.h"
#include "lib/result.h"
#include "models/automation/jobs.h"
#include "models/catalog/asset.h"

namespace quillet {
class Services;
}

namespace quillet::ai::automation_jobs {

// The context's one running preparation (a part: add_preparation_slot); its id is
// the job's.
class PreparationRunSlot : public run_slots::RunSlot {
 public:
  PreparationRunSlot(Services& services, run_slots::RunSlots& list);
};
PreparationRunSlot& add_preparation_slot(Services& services, run_slots::RunSlots& list);
PreparationRunSlot& preparation_slot(Services& services);

// Takes the slot for the job. Broken lock:
// "quillet:automationPreparationAlreadyRunning", nothing changed; another job
// holds it: the job goes "failed" with that text (kept when refused), which is
// returned.
Result<run_slots::RunClaim> claim_preparation_slot(Services& services, PreparationRunSlot& slot,
                                                   const std::string& job_id);
// Lets the slot go only when it is this job's.
void release_preparation_slot(PreparationRunSlot& slot, std::string_view job_id);

// Sends `automation-preparation-event` for the job.
void emit_automation_preparation_event(Services& services, const AutomationJob& job);

// The reuse search: the first of the 100 most recently changed jobs that is
// "failed" or "validation_failed" for this connector, its active version and batch
// size, covers exactly the requested assets, still has every proxy file, and whose
// sources have not changed since it was created.
Result<std::optional<AutomationJob>> find_reusable_job(Services& services, const AutomationJobRequest& request,
                                                       const std::string& connector_id,
                                                       const std::string& active_version,
                                                       const std::vector<models::Asset>& assets);

// The body of create_automation_job after its own checks and the selection lookup.
Result<AutomationJob> create_and_prepare_automation_job(Services& services, const AutomationJobRequest& request,
                                                        const std::vector<models::Asset>& assets);

// Asks the running preparation of `job_id` to stop: while the job is still
// "preparing" it becomes "cancelling" and the preparation's flag is set; a
// preparation that has already ended keeps its state. The job as stored;
// "quillet:automationPreparationNotRunning" when another job (or none) is being
// prepared.
Result<AutomationJob> request_preparation_cancel(Services& services, std::string_view job_id);

}  // namespace quillet::ai::automation_jobs
