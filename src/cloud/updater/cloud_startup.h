#pragma once
// What the front end runs once after start: usage event, update check and the
// connector updates, each as the settings allow. It lives beside the check it runs.

#include <optional>

#include "cloud/connector_catalog.h"
#include "cloud/updater/updater.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet {
class Services;
}

namespace quillet::cloud::updater {

struct CloudStartupResult {
  std::optional<AppUpdateInfo> app_update;
  std::optional<ConnectorUpdateSummary> connector_update_result;
};
QUILLET_JSON_RECORD(CloudStartupResult);

// Loads the settings (their error is the only one returned), queues "app_started",
// runs the update check when `autoCheckAppUpdates` is on and the connector
// updates when `autoUpdateConnectors` is on. A cloud failure leaves its member
// null; nothing of it is reported. Once the program's exit has fired the answer
// is "quillet:automationPreparationCancelled".
Result<CloudStartupResult> cloud_startup(Services& services);

}  // namespace quillet::cloud::updater
