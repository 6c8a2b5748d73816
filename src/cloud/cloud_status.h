#pragma once
// What the front end may offer of the cloud: whether the built-in endpoint and
// signing key are usable, and whether an application update could be installed.

#include <optional>
#include <string>

#include "lib/json/record_decl.h"
#include "lib/program_environment.h"

namespace quillet::cloud {

struct CloudStatus {
  bool api_configured = false;
  bool app_updater_configured = false;
  bool app_update_install_supported = false;
  bool connector_updates_configured = false;
  std::optional<std::string> api_url;
};
QUILLET_JSON_RECORD(CloudStatus);

// Reads the built-in constants and the installer launcher of `environment` only; no
// input or output.
CloudStatus cloud_status(const ProgramEnvironment& environment);

}  // namespace quillet::cloud
