#include "runner/automation_runner/runner_hooks.h"

#include <utility>

#include "lib/errors.h"

namespace quillet::runner::automation_runner {

RunnerHooks complete_runner_hooks(RunnerHooks hooks) {
  DeliveryHooks& d = hooks.delivery;
  // Until the delivery side is wired in, nothing claims a receipt or a result was
  // applied: a run that needs one fails instead of losing the item unseen.
  if (!d.receipt_apply)
    d.receipt_apply = [](const std::string&, const json::Value&) -> Result<std::string> {
      return Error{coded_error_code_only(err::destinationResultInvalid)};
    };
  if (!d.reapply_destination_receipt) d.reapply_destination_receipt = [](const std::string&) {};
  if (!d.apply_destination_result)
    d.apply_destination_result = [](const std::string&) -> Result<DestinationResultOutcome> {
      return Error{coded_error_code_only(err::destinationResultInvalid)};
    };
  if (!d.load_destination_job_for_run)
    d.load_destination_job_for_run = [](const std::string&) { return DestinationItemLookup{}; };
  if (!d.report_destination_job_telemetry)
    d.report_destination_job_telemetry = [](const DestinationResultOutcome&, const DestinationItemLookup&) {};
  if (!d.check_destination_connector)
    d.check_destination_connector = [](const models::DestinationJob&) -> Result<std::optional<std::string>> {
      return Error{coded_error_code_only(err::destinationTransferNotConfigured)};
    };
  if (!d.check_destination_job_runnable)
    d.check_destination_job_runnable = [](const models::DestinationJob&) -> Status {
      return Error{coded_error_code_only(err::destinationTransferNotConfigured)};
    };

  KeywordHooks& k = hooks.keywords;
  if (!k.parse_connector_event)
    k.parse_connector_event = [](const std::string&, const json::Value&, const std::optional<std::string>&, bool) {};
  if (!k.forward_motionarray_connector_event)
    k.forward_motionarray_connector_event = [](const std::string&, std::string_view, std::string_view,
                                               const std::optional<std::string>&,
                                               const std::optional<std::string>&) {};
  return hooks;
}

}  // namespace quillet::runner::automation_runner
