#include "delivery/delivery_jobs/prerun_check.h"

#include <array>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "db/repository/definitions.h"
#include "delivery/delivery_jobs/asset_evaluation.h"
#include "lib/errors.h"
#include "services/services.h"
#include "transfer/host_transfer/profiles.h"

namespace quillet::delivery::delivery_jobs {

namespace {

constexpr std::array<std::string_view, 4> kSkippedItemStates{"skipped_submitted", "skipped_uploaded",
                                                             "skipped_stock_policy", "skipped_transfer_not_configured"};

}  // namespace

bool is_skipped_item_state(std::string_view state) {
  for (std::string_view skipped : kSkippedItemStates)
    if (state == skipped) return true;
  return false;
}

Result<std::optional<std::string>> resolve_job_transfer_profile(Services& services, const models::DestinationJob& job) {
  return QTRY(resolve_destination_connector(services, job)).transfer_profile_id;
}

Status check_destination_job_runnable(Services& services, const models::DestinationJob& job) {
  const DestinationContext context = QTRY(resolve_destination_connector(services, job));
  if (job.destination_id != context.account.destination_id)
    return fail_code_only(err::destinationAccountDestinationMismatch);

  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(services.catalog()));
  const models::StockAliasMap aliases = models::build_stock_alias_map(definitions);
  bool submitted_conflict = false;
  bool uploaded_conflict = false;
  bool sends_file = false;
  for (const models::DestinationJobItem& item : job.items) {
    if (is_skipped_item_state(item.state)) continue;
    const DestinationMarkerStatus status =
        QTRY(asset_marker_status(services, item.asset_id, aliases, job.destination_id));
    if (job.operation != "inspect" && status.submitted)
      submitted_conflict = true;
    else if (job.operation == "upload" && status.uploaded)
      uploaded_conflict = true;
    if (delivers_file(context.plan.upload_mode, status)) sends_file = true;
  }
  if (submitted_conflict) return fail_code_only(err::destinationAlreadySubmitted);
  if (uploaded_conflict) return fail_code_only(err::destinationAlreadyUploaded);

  if (context.plan.file_route == FileRoute::host_transfer && sends_file) {
    if (!context.transfer_profile_id) return fail_code_only(err::destinationTransferNotConfigured);
    const automation_secrets::SecretStore store = automation_secrets::secret_store(services);
    if (!QTRY(transfer::host_transfer::host_transfer_profile_configured(services.catalog(), store,
                                                                         *context.transfer_profile_id)))
      return fail_code_only(err::destinationTransferNotConfigured);
  }
  return ok_status();
}

}  // namespace quillet::delivery::delivery_jobs
