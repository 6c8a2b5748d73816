#pragma once
// Turning the front end's request into a queued delivery job: the selection and
// the request are checked, account and connector resolved, every asset judged for
// the agency, the job inserted with one item per asset and its run folder built.
// A refusal before the insertion stores nothing; a run folder that cannot be built
// leaves the inserted job "failed" with that error.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/delivery_jobs/asset_evaluation.h"
#include "delivery/delivery_jobs/destination_context.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/requests.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_jobs {

inline constexpr std::size_t kDestinationJobAssetLimit = 100;

// The request's asset ids trimmed, blanks dropped, each kept once in request
// order; none left or more than the limit is refused.
Result<std::vector<std::string>> validate_destination_selection(const models::DestinationJobRequest& request);

// What a new job (or a retry of a finished one) is made of, besides its context.
struct NewDestinationJob {
  std::string operation;
  std::vector<std::string> asset_ids;
  std::optional<std::string> batch_name;
  std::optional<bool> use_description_as_title;
  std::optional<std::string> send_group_id;
  // A retry's assets whose earlier upload the agency is still processing, and the
  // agency's upload ids of the earlier attempt; both empty for a new job.
  std::set<std::string> wait_remote;
  std::map<std::string, std::string> retry_upload_ids;
};

// Judges each asset, refuses a job that would deliver nothing, and inserts the job
// with its items. An asset already in an active job of the agency refuses the job,
// checked before the judging and again inside the insertion's write transaction,
// so two creations for the same assets cannot both pass. Queues the
// "destination_job_created" usage event after the insert.
Result<models::DestinationJob> insert_destination_job(Services& services, StockDefinitionsView stocks,
                                                      const DestinationContext& context, const NewDestinationJob& spec,
                                                      const std::vector<models::Asset>& assets);

// The request's checks in their order, then the insertion; `assets` are the
// selection as load_assets_for_jobs gave it.
Result<models::DestinationJob> create_destination_job_from_request(Services& services, StockDefinitionsView stocks,
                                                                   const models::DestinationJobRequest& request,
                                                                   const std::vector<models::Asset>& assets);

// A job whose run could not be built (its creation or its retry): "failed" with
// the error while it is still queued, as a run's end is (end_destination_job): a
// mark the catalog refuses is kept until it lands and told.
void fail_unbuilt_destination_job(Services& services, const std::string& job_id, const std::string& error);

// Builds the inserted job's run folder; a failure marks the job "failed" with the
// error (fail_unbuilt_destination_job) and is returned.
Status prepare_destination_job(Services& services, StockDefinitionsView stocks, const models::DestinationJob& job,
                               const std::vector<models::Asset>& assets);

// The whole command: the stored job as reloaded after its run folder was built.
Result<models::DestinationJob> create_destination_job(Services& services, const models::DestinationJobRequest& request);

}  // namespace quillet::delivery::delivery_jobs
