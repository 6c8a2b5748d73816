#include "cloud/cloud_status.h"

#include "cloud/endpoint.h"
#include "lib/json/record.h"

namespace quillet::cloud {

QUILLET_JSON_RECORD_DEFINE(CloudStatus,
    field<&Self::api_configured>("apiConfigured"),
    field<&Self::app_updater_configured>("appUpdaterConfigured"),
    field<&Self::app_update_install_supported>("appUpdateInstallSupported"),
    field<&Self::connector_updates_configured>("connectorUpdatesConfigured"),
    field<&Self::api_url>("apiUrl"));

namespace {

// Whether an update installer could be started at all. This platform has no
// installer launch yet, so an update that could only fail is never offered.
bool installer_launch_supported() { return false; }

}  // namespace

CloudStatus cloud_status() {
  CloudStatus status;
  status.api_url = cloud_api_base_url();
  if (!status.api_url) return status;
  status.api_configured = true;
  status.app_updater_configured = true;
  status.app_update_install_supported = installer_launch_supported();
  status.connector_updates_configured = connector_signing_public_key().has_value();
  return status;
}

}  // namespace quillet::cloud
