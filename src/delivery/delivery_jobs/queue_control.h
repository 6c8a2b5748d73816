#pragma once
// The delivery jobs as the activity view reads them. Starting, resuming and
// cancelling them is delivery_runs' (over the runner).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_jobs {

// "quillet:destinationJobNotFound" for an id no job has.
Result<models::DestinationJob> get_destination_job(Services& services, std::string_view job_id);
// Active jobs first, then newest created; at least one and at most 500 rows.
Result<std::vector<models::DestinationJobSummary>> list_destination_jobs(Services& services, std::uint64_t limit);

}  // namespace quillet::delivery::delivery_jobs
