#pragma once
// Settling a delivery run: the connector's `result.json` read and checked against
// the job, the receipts committed during the run folded in, the delivery markers
// of every delivered asset recorded, and the job's items, state and error written.
// Applying the same result again records no marker twice.

#include <string_view>

#include "lib/result.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_results {

// Under the delivery-result lock. Returns the job as stored afterwards. A job that
// is queued or in a run (starting, running, cancelling, waiting for the user) was
// started again since its result was written and is returned unchanged: an old
// result must not land on a new run. The file is read once, bounded and only when
// it is a regular file, so a FIFO or a growing file cannot hold the lock.
// A failure before the final save leaves the job and its items unwritten.
Result<models::DestinationJob> apply_destination_result(Services& services, std::string_view job_id);

// The job with its items; none is "quillet:destinationJobNotFound".
Result<models::DestinationJob> require_destination_job(Services& services, std::string_view job_id);

}  // namespace quillet::delivery::delivery_results
