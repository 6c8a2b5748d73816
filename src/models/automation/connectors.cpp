/*
 * Maps the connector listing, manifest, install record and registry to JSON and turns them into
 * text and back. The listing is written only, in compact form, while the other three are written
 * pretty and can also be parsed. The functions hold no state and check nothing beyond what the
 * JSON reader does, so rules about versions or digests have to be applied by their callers.
 */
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

// A manifest may leave out the entries marked as defaulted: its kind is then "metadata", and its
// capabilities and operations are empty lists. The file list has no such mark, so a manifest has
// to bring one, even if it is empty.
QUILLET_JSON_RECORD_DEFINE(AutomationConnectorManifest,
    field<&Self::schema>("schema"),
    field<&Self::manifest_version>("manifestVersion"),
    field<&Self::kind>("kind").defaulted(),
    field<&Self::id>("id"),
    field<&Self::title>("title"),
    field<&Self::destination_id>("destinationId"),
    field<&Self::version>("version"),
    field<&Self::min_app_version>("minAppVersion"),
    field<&Self::protocol_version>("protocolVersion"),
    field<&Self::runtime>("runtime"),
    field<&Self::entrypoint>("entrypoint"),
    field<&Self::capabilities>("capabilities").defaulted(),
    field<&Self::operations>("operations").defaulted(),
    field<&Self::files>("files"));

QUILLET_JSON_RECORD_DEFINE(InstallRecord,
    field<&Self::archive_sha256>("archiveSha256"),
    field<&Self::installed_at_utc>("installedAtUtc"));

// As an array, activeVersion comes first and must be there (null allowed).
QUILLET_JSON_RECORD_DEFINE(ConnectorActivation,
    field<&Self::active_version>("activeVersion"),
    field<&Self::history>("history").defaulted());

// Both entries have defaults, so the text `{}` reads as schema version 1 with no activations.
QUILLET_JSON_RECORD_DEFINE(ConnectorRegistry,
    field<&Self::schema_version>("schemaVersion").defaulted(),
    field<&Self::activations>("activations").defaulted());

std::string serialize_connector_listing(const ConnectorListing& listing) {
  return json::to_json(listing);
}

std::string serialize_connector_manifest(const AutomationConnectorManifest& manifest) {
  return json::to_json_pretty(manifest);
}

// Success means only that the text has the shape of a manifest. The schema name, the versions and
// the file digests come back as they were written, not compared with anything.
Result<AutomationConnectorManifest> parse_connector_manifest(std::string_view text) {
  return json::from_text<AutomationConnectorManifest>(text);
}

std::string serialize_install_record(const InstallRecord& record) { return json::to_json_pretty(record); }

Result<InstallRecord> parse_install_record(std::string_view text) { return json::from_text<InstallRecord>(text); }

std::string serialize_connector_registry(const ConnectorRegistry& registry) { return json::to_json_pretty(registry); }

// An unfamiliar schema version still parses here, so the number must be looked at before the
// activations are used.
Result<ConnectorRegistry> parse_connector_registry_json(std::string_view text) {
  return json::from_text<ConnectorRegistry>(text);
}

}  // namespace quillet
