#pragma once
// Installed-connector listing, the connector manifest as the installer writes it,
// and the connector registry document.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

struct InstalledConnectorVersion {
  std::string version;
  std::string minAppVersion;
  bool compatible = false;
  std::optional<std::string> incompatibilityReason;
  std::string kind;
  std::optional<std::string> destinationId;
  uint32_t protocolVersion = 0;
  std::string runtime;
  std::string entrypoint;
  std::vector<std::string> capabilities;
  std::vector<std::string> operations;
  std::string archiveSha256;
  std::string installedAtUtc;
  bool integrityValid = false;
  bool usable = false;
  bool active = false;

  bool operator==(const InstalledConnectorVersion&) const = default;
};

struct InstalledConnector {
  std::string id;
  std::string title;
  std::optional<std::string> activeVersion;
  std::optional<std::string> rollbackVersion;
  std::vector<InstalledConnectorVersion> versions;

  bool operator==(const InstalledConnector&) const = default;
};

struct ConnectorListing {
  std::string connectorsRoot;
  std::vector<InstalledConnector> connectors;

  bool operator==(const ConnectorListing&) const = default;
};

struct AutomationConnectorFileDigest {
  std::string path;
  std::string sha256;

  bool operator==(const AutomationConnectorFileDigest&) const = default;
};

struct AutomationConnectorManifest {
  std::string schema;
  uint32_t manifestVersion = 0;
  std::string kind;
  std::string id;
  std::string title;
  std::optional<std::string> destinationId;
  std::string version;
  std::string minAppVersion;
  uint32_t protocolVersion = 0;
  std::string runtime;
  std::string entrypoint;
  std::vector<std::string> capabilities;
  std::vector<std::string> operations;
  std::vector<AutomationConnectorFileDigest> files;

  bool operator==(const AutomationConnectorManifest&) const = default;
};

struct ConnectorActivation {
  std::optional<std::string> activeVersion;
  std::vector<std::string> history;

  bool operator==(const ConnectorActivation&) const = default;
};

// registry.json: connector id -> activation, iterated and written in byte order.
struct ConnectorRegistry {
  uint32_t schemaVersion = 1;
  std::map<std::string, ConnectorActivation> activations;

  bool operator==(const ConnectorRegistry&) const = default;
};

}  // namespace quillet
