#include "models/automation/connectors.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(InstalledConnectorVersion,
    field<&Self::version>("version"),
    field<&Self::min_app_version>("minAppVersion"),
    field<&Self::compatible>("compatible"),
    field<&Self::incompatibility_reason>("incompatibilityReason"),
    field<&Self::kind>("kind"),
    field<&Self::destination_id>("destinationId"),
    field<&Self::protocol_version>("protocolVersion"),
    field<&Self::runtime>("runtime"),
    field<&Self::entrypoint>("entrypoint"),
    field<&Self::capabilities>("capabilities"),
    field<&Self::operations>("operations"),
    field<&Self::archive_sha256>("archiveSha256"),
    field<&Self::installed_at_utc>("installedAtUtc"),
    field<&Self::integrity_valid>("integrityValid"),
    field<&Self::usable>("usable"),
    field<&Self::active>("active"));

QUILLET_JSON_RECORD_DEFINE(InstalledConnector,
    field<&Self::id>("id"),
    field<&Self::title>("title"),
    field<&Self::active_version>("activeVersion"),
    field<&Self::rollback_version>("rollbackVersion"),
    field<&Self::versions>("versions"));

QUILLET_JSON_RECORD_DEFINE(ConnectorListing,
    field<&Self::connectors_root>("connectorsRoot"),
    field<&Self::connectors>("connectors"));

QUILLET_JSON_RECORD_DEFINE(AutomationConnectorFileDigest,
    field<&Self::path>("path"),
    field<&Self::sha256>("sha256"));

QUILLET_JSON_RECORD_DEFINE(AutomationConnectorManifest,
    field<&Self::schema>("schema"),
    field<&Self::manifest_version>("manifestVersion"),
    field<&Self::kind>("kind"),
    field<&Self::id>("id"),
    field<&Self::title>("title"),
    field<&Self::destination_id>("destinationId"),
    field<&Self::version>("version"),
    field<&Self::min_app_version>("minAppVersion"),
    field<&Self::protocol_version>("protocolVersion"),
    field<&Self::runtime>("runtime"),
    field<&Self::entrypoint>("entrypoint"),
    field<&Self::capabilities>("capabilities"),
    field<&Self::operations>("operations"),
    field<&Self::files>("files"));

// As an array, activeVersion comes first and must be there (null allowed).
QUILLET_JSON_RECORD_DEFINE(ConnectorActivation,
    field<&Self::active_version>("activeVersion"),
    field<&Self::history>("history").defaulted());

QUILLET_JSON_RECORD_DEFINE(ConnectorRegistry,
    field<&Self::schema_version>("schemaVersion").defaulted(),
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
