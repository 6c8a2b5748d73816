/*
 * Derives the cloud flags from one main condition, an available API base address: without it each
 * flag keeps its default of false.
 */
#include "cloud/cloud_status.h"

#include "cloud/endpoint.h"
#include "lib/json/record.h"
#include "platform/installer.h"

namespace quillet::cloud {

QUILLET_JSON_RECORD_DEFINE(CloudStatus,
    field<&Self::api_configured>("apiConfigured"),
    field<&Self::app_updater_configured>("appUpdaterConfigured"),
    field<&Self::app_update_install_supported>("appUpdateInstallSupported"),
    field<&Self::connector_updates_configured>("connectorUpdatesConfigured"),
    field<&Self::api_url>("apiUrl"));

CloudStatus cloud_status(const ProgramEnvironment& environment) {
  CloudStatus status;
  const CloudEndpoint endpoint = cloud_endpoint(environment);
  status.api_url = cloud_api_base_url(endpoint);
  if (!status.api_url) return status;
  status.api_configured = true;
  status.app_updater_configured = true;
  // An update that could only fail after its download is never offered.
  status.app_update_install_supported = platform::installer_launch_supported(environment);
  // The key is a condition of its own: the API can be configured while connector updates are off,
  // because a downloaded package can't be verified without the key.
  status.connector_updates_configured = connector_signing_public_key(endpoint).has_value();
  return status;
}

}  // namespace quillet::cloud
