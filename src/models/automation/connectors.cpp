#include "models/automation/connectors.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(InstalledConnectorVersion,
    field<&Self::version>("version"),
    field<&Self::minAppVersion>("minAppVersion"),
    field<&Self::compatible>("compatible"),
    field<&Self::incompatibilityReason>("incompatibilityReason"),
    field<&Self::kind>("kind"),
    field<&Self::destinationId>("destinationId"),
    field<&Self::protocolVersion>("protocolVersion"),
    field<&Self::runtime>("runtime"),
    field<&Self::entrypoint>("entrypoint"),
    field<&Self::capabilities>("capabilities"),
    field<&Self::operations>("operations"),
    field<&Self::archiveSha256>("archiveSha256"),
    field<&Self::installedAtUtc>("installedAtUtc"),
    field<&Self::integrityValid>("integrityValid"),
    field<&Self::usable>("usable"),
    field<&Self::active>("active"));

QUILLET_JSON_RECORD_DEFINE(InstalledConnector,
    field<&Self::id>("id"),
    field<&Self::title>("title"),
    field<&Self::activeVersion>("activeVersion"),
    field<&Self::rollbackVersion>("rollbackVersion"),
    field<&Self::versions>("versions"));

QUILLET_JSON_RECORD_DEFINE(ConnectorListing,
    field<&Self::connectorsRoot>("connectorsRoot"),
    field<&Self::connectors>("connectors"));

QUILLET_JSON_RECORD_DEFINE(AutomationConnectorFileDigest,
    field<&Self::path>("path"),
    field<&Self::sha256>("sha256"));

QUILLET_JSON_RECORD_DEFINE(AutomationConnectorManifest,
    field<&Self::schema>("schema"),
    field<&Self::manifestVersion>("manifestVersion"),
    field<&Self::kind>("kind"),
    field<&Self::id>("id"),
    field<&Self::title>("title"),
    field<&Self::destinationId>("destinationId"),
    field<&Self::version>("version"),
    field<&Self::minAppVersion>("minAppVersion"),
    field<&Self::protocolVersion>("protocolVersion"),
    field<&Self::runtime>("runtime"),
    field<&Self::entrypoint>("entrypoint"),
    field<&Self::capabilities>("capabilities"),
    field<&Self::operations>("operations"),
    field<&Self::files>("files"));

// As an array, activeVersion comes first and must be there (null allowed).
QUILLET_JSON_RECORD_DEFINE(ConnectorActivation,
    field<&Self::activeVersion>("activeVersion"),
    field<&Self::history>("history").defaulted());

QUILLET_JSON_RECORD_DEFINE(ConnectorRegistry,
    field<&Self::schemaVersion>("schemaVersion").defaulted(),
    field<&Self::activations>("activations").defaulted());

std::string serialize_connector_listing(const ConnectorListing& listing) {
  return json::to_json(listing);
}

std::string serialize_connector_manifest(const AutomationConnectorManifest& manifest) {
  return json::to_json_pretty(manifest);
}

Result<ConnectorRegistry> parse_connector_registry_json(std::string_view text) {
  return json::from_text<ConnectorRegistry>(text);
}

}  // namespace quillet
