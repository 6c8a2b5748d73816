#pragma once
// Installed-connector listing, the connector manifest as the installer writes it,
// and the connector registry document.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet {

struct InstalledConnectorVersion {
  std::string version;
  std::string min_app_version;
  bool compatible = false;
  std::optional<std::string> incompatibility_reason;
  std::string kind;
  std::optional<std::string> destination_id;
  uint32_t protocol_version = 0;
  std::string runtime;
  std::string entrypoint;
  std::vector<std::string> capabilities;
  std::vector<std::string> operations;
  std::string archive_sha256;
  std::string installed_at_utc;
  bool integrity_valid = false;
  bool usable = false;
  bool active = false;

  bool operator==(const InstalledConnectorVersion&) const = default;
};
QUILLET_JSON_RECORD(InstalledConnectorVersion);

struct InstalledConnector {
  std::string id;
  std::string title;
  std::optional<std::string> active_version;
  std::optional<std::string> rollback_version;
  std::vector<InstalledConnectorVersion> versions;

  bool operator==(const InstalledConnector&) const = default;
};
QUILLET_JSON_RECORD(InstalledConnector);

struct ConnectorListing {
  std::string connectors_root;
  std::vector<InstalledConnector> connectors;

  bool operator==(const ConnectorListing&) const = default;
};
QUILLET_JSON_RECORD(ConnectorListing);

struct AutomationConnectorFileDigest {
  std::string path;
  std::string sha256;

  bool operator==(const AutomationConnectorFileDigest&) const = default;
};
QUILLET_JSON_RECORD(AutomationConnectorFileDigest);

struct AutomationConnectorManifest {
  std::string schema;
  uint32_t manifest_version = 0;
  std::string kind = "metadata";
  std::string id;
  std::string title;
  std::optional<std::string> destination_id;
  std::string version;
  std::string min_app_version;
  uint32_t protocol_version = 0;
  std::string runtime;
  std::string entrypoint;
  std::vector<std::string> capabilities;
  std::vector<std::string> operations;
  std::vector<AutomationConnectorFileDigest> files;

  bool operator==(const AutomationConnectorManifest&) const = default;
};
QUILLET_JSON_RECORD(AutomationConnectorManifest);

// .quillet-install.json of an installed version folder.
struct InstallRecord {
  std::string archive_sha256;
  std::string installed_at_utc;

  bool operator==(const InstallRecord&) const = default;
};
QUILLET_JSON_RECORD(InstallRecord);

struct ConnectorActivation {
  std::optional<std::string> active_version;
  std::vector<std::string> history;

  bool operator==(const ConnectorActivation&) const = default;
};
QUILLET_JSON_RECORD(ConnectorActivation);

// registry.json: connector id -> activation, iterated and written in byte order.
struct ConnectorRegistry {
  uint32_t schema_version = 1;
  std::map<std::string, ConnectorActivation> activations;

  bool operator==(const ConnectorRegistry&) const = default;
};
QUILLET_JSON_RECORD(ConnectorRegistry);

std::string serialize_connector_listing(const ConnectorListing& listing);
// connector.json of an installed version: pretty, keys in declaration order.
std::string serialize_connector_manifest(const AutomationConnectorManifest& manifest);
// connector.json as a package or an installed folder holds it: one JSON document
// of the manifest record and nothing after it but white space. The error is the
// reader's message.
Result<AutomationConnectorManifest> parse_connector_manifest(std::string_view text);
std::string serialize_install_record(const InstallRecord& record);
Result<InstallRecord> parse_install_record(std::string_view text);
std::string serialize_connector_registry(const ConnectorRegistry& registry);
// The whole text of registry.json; the loader checks the schema version.
Result<ConnectorRegistry> parse_connector_registry_json(std::string_view text);

}  // namespace quillet
