#include "delivery/delivery_jobs/run_telemetry.h"

#include <optional>

#include "db/destination/destination_jobs.h"
#include "delivery/delivery_jobs/prerun_check.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::delivery::delivery_jobs {

namespace {

DestinationRunAssetMarks asset_marks_of(Services& services, const models::DestinationJob& job) {
  DestinationRunAssetMarks marks;
  for (const models::DestinationJobItem& item : job.items) {
    if (is_skipped_item_state(item.state)) continue;
    Result<DestinationMarkerStatus> status = destination_marker_status(services, item.asset_id, job.destination_id);
    if (status) marks[item.asset_id] = *status;
  }
  return marks;
}

}  // namespace

DestinationRunAssetMarks load_destination_run_asset_marks(Services& services, std::string_view job_id) {
  Result<std::optional<models::DestinationJob>> job = db::load_destination_job(services.catalog(), job_id);
  if (!job || !*job) return {};
  return asset_marks_of(services, **job);
}

std::shared_ptr<const DestinationRunRecord> load_destination_run_record(Services& services, std::string_view job_id) {
  Result<std::optional<models::DestinationJob>> job = db::load_destination_job(services.catalog(), job_id);
  if (!job || !*job) return nullptr;
  return std::make_shared<const DestinationRunRecord>(
      DestinationRunRecord{(*job)->operation, (*job)->connector_id, asset_marks_of(services, **job)});
}

cloud::UploadTelemetryCounts count_destination_job_outcomes(std::string_view operation,
                                                            const std::vector<models::DestinationJobItem>& items,
                                                            const DestinationRunAssetMarks& marks) {
  cloud::UploadTelemetryCounts counts;
  if (operation != "prepare" && operation != "upload" && operation != "submit") return counts;
  const bool submit = operation == "submit";
  for (const models::DestinationJobItem& item : items) {
    const bool confirmed = item.postcondition && !trim_unicode_whitespace(*item.postcondition).empty();
    const auto mark = marks.find(item.asset_id);
    const bool known = confirmed && mark != marks.end();
    const std::string_view state = item.state;
    if (known && !mark->second.uploaded &&
        (state == "uploaded" || state == "submitted" || state == "upload_present" || state == "metadata_saved"))
      ++counts.upload_completed;
    if (known && submit && state == "submitted" && !mark->second.submitted) ++counts.submit_completed;
    if (state == "upload_failed" || (operation == "upload" && state == "failed")) ++counts.upload_failed;
    if (submit && state == "failed") ++counts.submit_failed;
  }
  return counts;
}

void report_destination_job_telemetry(Services& services, std::string_view operation, std::string_view connector_id,
                                      const std::vector<models::DestinationJobItem>& items,
                                      const DestinationRunAssetMarks& marks) {
  cloud::record_upload_telemetry(services.part<cloud::TelemetryQueue>(),
                                 count_destination_job_outcomes(operation, items, marks), connector_id);
}

}  // namespace quillet::delivery::delivery_jobs
