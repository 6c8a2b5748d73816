#pragma once
// Which finished delivery jobs the start-up re-apply brings up to date: jobs that
// send or prepare files and have ended. Inspect jobs change no markers, a blocked
// job never ran, and an active job is its run's to settle.

#include "models/destination/destination_jobs.h"

namespace quillet::models {

bool destination_job_reapply_eligible(const DestinationJobSummary& summary);

}  // namespace quillet::models
