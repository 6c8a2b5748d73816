#pragma once
// What a finished delivery run tells the cloud: how many files it uploaded and
// submitted, and how many failed. The agency's hold on each asset is taken when the
// run starts, so an asset that was already there before is not counted again.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloud/telemetry.h"
#include "delivery/delivery_jobs/asset_evaluation.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_jobs {

// Asset id to what the agency held of it when the run started.
using DestinationRunAssetMarks = std::unordered_map<std::string, DestinationMarkerStatus>;

// Never fails: a missing job or a failed read gives no marks, an asset whose
// markers cannot be read is left out.
DestinationRunAssetMarks load_destination_run_asset_marks(Services& services, std::string_view job_id);

// Only confirmed items (a postcondition that is not blank) of assets with marks
// count as completed, and only for a stage the asset had not reached before.
cloud::UploadTelemetryCounts count_destination_job_outcomes(std::string_view operation,
                                                            const std::vector<models::DestinationJobItem>& items,
                                                            const DestinationRunAssetMarks& marks);

// What the runner keeps of a delivery job from its run's start to its telemetry.
struct DestinationRunRecord {
  std::string operation;
  std::string connector_id;
  DestinationRunAssetMarks marks;
};
// None when the job cannot be read; its run then reports nothing.
std::shared_ptr<const DestinationRunRecord> load_destination_run_record(Services& services, std::string_view job_id);

// Never fails; every telemetry outcome is dropped.
void report_destination_job_telemetry(Services& services, std::string_view operation, std::string_view connector_id,
                                      const std::vector<models::DestinationJobItem>& items,
                                      const DestinationRunAssetMarks& marks);

}  // namespace quillet::delivery::delivery_jobs
