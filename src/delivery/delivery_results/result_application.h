#pragma once
// Settling a delivery run: the connector's `result.json` read and checked against
// the job, the receipts committed during the run folded in, the delivery markers
// of every delivered asset recorded, and the job's items, state and error written.
// Applying the same result again records no marker twice.

#include <optional>
#include <string>
#include <string_view>

#include "delivery/delivery_results/result_rules.h"
#include "lib/result.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_results {

// Whose fault an application that stopped short is, told by where it stopped.
enum class ResultFault {
  // The result's own: none, or one missing, unreadable, too large, invalid or
  // failing its checks against the job and its receipts (or no such job). Applied
  // again, it stops again.
  result,
  // The catalog's: the job could not be read, or its items and state not written
  // (a full disk, an I/O error, a write the catalog refused, whatever the error's
  // code). The result stands, and applies once the catalog takes it.
  catalog,
};

struct ResultApplicationError {
  ResultFault fault = ResultFault::result;
  std::string text;
  // The state and error the result gives the job, once read and checked.
  std::optional<FinalJobState> lands_as;
};

// Under the delivery-result lock. Returns the job as stored afterwards. A job that
// is queued or in a run (starting, running, cancelling, waiting for the user) was
// started again since its result was written and is returned unchanged: an old
// result must not land on a new run (job_started_again). The file is read
// once, bounded and only when it is a regular file, so a FIFO or a growing file
// cannot hold the lock. A failure before the final save leaves the job and its
// items unwritten. A marker the catalog refuses leaves its item a warning; once
// the job's rows are written (the catalog takes writes again), it is tried once
// more, and the warning goes when it lands. Refused again, it is kept and written
// again while the program runs (delivery_markers.h), the job landing as its
// result says meanwhile.
Result<models::DestinationJob, ResultApplicationError> settle_destination_result(Services& services,
                                                                                std::string_view job_id);
// settle_destination_result with the error's text alone.
Result<models::DestinationJob> apply_destination_result(Services& services, std::string_view job_id);
// The state and error the result would give the job were its row to read
// `ended_as` (a run's end not stored yet), read and checked under the same lock;
// nothing is written. The error is the result's own, or the catalog's reading the
// job.
Result<FinalJobState, ResultApplicationError> foresee_destination_result(Services& services, std::string_view job_id,
                                                                         std::string_view ended_as);
// The job's state says that it was started again since its result was written.
bool job_started_again(std::string_view job_state);

// The job with its items; none is "quillet:destinationJobNotFound".
Result<models::DestinationJob> require_destination_job(Services& services, std::string_view job_id);

}  // namespace quillet::delivery::delivery_results
