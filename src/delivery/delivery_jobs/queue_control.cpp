#include "delivery/delivery_jobs/queue_control.h"

#include <optional>

#include "db/destination/destination_jobs.h"
#include "db/destination/destination_queue.h"
#include "lib/errors.h"
#include "services/services.h"

namespace quillet::delivery::delivery_jobs {

Result<models::DestinationJob> get_destination_job(Services& services, std::string_view job_id) {
  std::optional<models::DestinationJob> job = QTRY(db::load_destination_job(services.catalog(), job_id));
  if (!job) return fail_code_only(err::destinationJobNotFound);
  return std::move(*job);
}

Result<std::vector<models::DestinationJobSummary>> list_destination_jobs(Services& services, std::uint64_t limit) {
  return db::query_destination_jobs(services.catalog(), limit, db::DestinationJobOrder::ActiveFirst);
}

}  // namespace quillet::delivery::delivery_jobs
