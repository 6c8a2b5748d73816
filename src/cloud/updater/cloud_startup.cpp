#include "cloud/updater/cloud_startup.h"

#include "cloud/connector_updates.h"
#include "cloud/endpoint.h"
#include "cloud/telemetry.h"
#include "cloud/updater/app_update.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "services/services.h"

namespace quillet::cloud::updater {

QUILLET_JSON_RECORD_DEFINE(CloudStartupResult,
    field<&Self::app_update>("appUpdate"),
    field<&Self::connector_update_result>("connectorUpdateResult"));

Result<CloudStartupResult> cloud_startup(Services& services) {
  const AppSettings settings = QTRY(services.settings().load());
  CloudStartupResult result;
  const CloudEndpoint endpoint = cloud_endpoint(services.environment());
  if (!cloud_api_base_url(endpoint)) return result;
  TelemetryQueue& telemetry = services.part<TelemetryQueue>();
  static_cast<void>(enqueue_telemetry_event(telemetry, "app_started", 1));
  // A step the program's exit cut short ends the sequence with its cancellation,
  // unlike a failure of the cloud, which only leaves its member null.
  if (settings.cloud.auto_check_app_updates) {
    // The stored answers to earlier offers are the front end's to apply.
    if (auto offer = check_app_update(services)) result.app_update = std::move(*offer);
  }
  if (services.exiting()) return fail_code_only(err::automationPreparationCancelled);
  if (settings.cloud.auto_update_connectors && connector_signing_public_key(endpoint)) {
    if (auto summary = update_all_connectors(services)) result.connector_update_result = std::move(*summary);
  }
  if (services.exiting()) return fail_code_only(err::automationPreparationCancelled);
  return result;
}

}  // namespace quillet::cloud::updater
