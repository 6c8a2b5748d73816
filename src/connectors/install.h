#pragma once
// Inspecting a connector package and installing it as a new version folder of the
// profile's connectors, published in one rename and recorded in the registry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/automation/connectors.h"

namespace quillet {
class Services;
}

namespace quillet::connectors {

struct ConnectorPackageInfo {
  std::string package_path;
  std::string archive_sha256;
  std::string id;
  std::string title;
  std::string kind;
  std::optional<std::string> destination_id;
  std::string version;
  std::string min_app_version;
  bool compatible = false;
  std::uint32_t protocol_version = 0;
  std::string runtime;
  std::vector<std::string> operations;
};
QUILLET_JSON_RECORD(ConnectorPackageInfo);

// The `request` argument of the install command.
struct AutomationConnectorInstallRequest {
  std::string package_path;
};
QUILLET_JSON_RECORD(AutomationConnectorInstallRequest);

inline constexpr std::string_view kInstallingPrefix = ".installing-";

Result<ConnectorPackageInfo> inspect_connector_package(const std::filesystem::path& package_path);

// Installs the package as <connectors>/<id>/versions/<version> and activates it
// when this build satisfies its minAppVersion. The same archive again changes no
// file; another archive of an installed id and version is refused. `stop` is
// looked at between the files: once it fires, the staging folder goes, nothing is
// installed or recorded, and the answer is "quillet:automationPreparationCancelled".
Result<ConnectorListing> install_connector_package(Services& services, const std::filesystem::path& package_path,
                                                   std::stop_token stop);

// Removes the staging folders (".installing-<uuid>", up to a package's size each)
// that installs cut off by a kill left in the profile's connectors folder, as the
// next install would: only a folder spelt as an install spells it and whose lock
// no install holds, in the profile's own folder (reached without following a
// link). For the start-up. Best effort; a missing connectors folder stays missing.
void remove_abandoned_connector_installs(Services& services);

}  // namespace quillet::connectors
