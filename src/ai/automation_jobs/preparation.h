#pragma once
// Creating an automation job and preparing its inputs on a thread of its own, one
// preparation at a time in the process; cancelling that preparation. A recent failed
// job for the same selection, connector version and batch size whose inputs are
// still valid is taken up again instead of making a new one.
//
// Every preparation ends with one `automation-preparation-event` {jobId, state,
// message}; so does a create whose disk check failed.

#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/automation_jobs/job_creation.h"
#include "lib/poisoning_mutex.h"
#include "lib/result.h"
#include "models/automation/jobs.h"
#include "models/catalog/asset.h"

namespace quillet {
class Services;
}

namespace quillet::ai::automation_jobs {

// The one running preparation of a service context and the threads that run
// preparations. A preparation thread holds the context; `stop` cancels the running
// preparation and waits for every thread, before the context goes.
class PreparationRegistry {
 public:
  struct Running {
    std::string job_id;
    std::stop_source cancel;
  };

  PoisoningMutex& mutex() { return mu_; }
  // Guarded by mutex().
  std::optional<Running>& running() { return running_; }

  // Starts `body` on a new thread; the system's text when it cannot start.
  Status start_thread(std::function<void()> body);
  void stop();

 private:
  PoisoningMutex mu_;
  std::optional<Running> running_;
  std::mutex threads_mu_;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> ended_;
};

// The registry of the service context.
PreparationRegistry& preparation_registry(Services& services);

// Registers the job as the one being prepared. Poisoned:
// "quillet:automationPreparationAlreadyRunning", nothing changed; another job
// registered: the job goes "failed" with that text, which is returned.
Status claim_preparation_slot(Services& services, PreparationRegistry& registry, const std::string& job_id,
                              std::stop_source cancel);
// Clears the registration only when it is this job's.
void release_preparation_slot(PreparationRegistry& registry, std::string_view job_id);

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
