#pragma once
// The maker's connector catalog: fetched anew by each caller, accepted in one known
// format only, and each entry judged against the connectors installed here.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cloud/endpoint.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/automation/connectors.h"

namespace quillet::cloud {

class TelemetryQueue;

inline constexpr std::string_view kConnectorCatalogSchema = "quillet-connector-catalog";
inline constexpr std::uint32_t kConnectorCatalogVersion = 1;
// A catalog answer is small; more than this is refused rather than held.
inline constexpr std::size_t kMaxConnectorCatalogBytes = 4 * 1024 * 1024;

struct ConnectorCatalogItem {
  std::string id;
  std::string title;
  std::string version;
  std::string min_app_version;
  std::string url;
  std::string sha256;
  std::string signature;
};
QUILLET_JSON_RECORD(ConnectorCatalogItem);

struct ConnectorCatalog {
  std::uint32_t version = 0;
  std::string schema;
  std::vector<ConnectorCatalogItem> connectors;
};
QUILLET_JSON_RECORD(ConnectorCatalog);

struct ConnectorUpdateCandidate {
  std::string id;
  std::string title;
  std::optional<std::string> installed_version;
  std::string available_version;
  std::string min_app_version;
  bool compatible = false;
  bool already_installed = false;
};
QUILLET_JSON_RECORD(ConnectorUpdateCandidate);

struct ConnectorUpdateSummary {
  std::vector<std::string> installed;
  std::vector<std::string> skipped;
  std::vector<std::string> failed;
  ConnectorListing state;
};
QUILLET_JSON_RECORD(ConnectorUpdateSummary);

// Reads a catalog document: err::cloud_connector_catalog_invalid and the reader's
// message, or err::cloud_connector_catalog_unsupported for another schema or version.
Result<ConnectorCatalog> parse_connector_catalog(std::string_view text);

// Queues `connector_update_checked` first (every attempt counts), then GETs
// base + "/connectors/catalog?channel=stable" with a 20-second limit. Errors:
// err::cloud_not_configured, err::cloud_http_client, err::cloud_connector_catalog_request,
// err::cloud_connector_catalog_status, err::cloud_connector_catalog_invalid (also for
// an answer above 4 MiB), err::cloud_connector_catalog_unsupported; once `stop`
// fires, "quillet:automationPreparationCancelled" (the request is abandoned).
Result<ConnectorCatalog> fetch_connector_catalog(const CloudEndpoint& endpoint, TelemetryQueue& telemetry,
                                                 std::stop_token stop);

// The entry against the installed connectors; pure. Errors:
// err::cloud_connector_invalid_version and the id, err::cloud_connector_invalid_min_app_version and the id.
Result<ConnectorUpdateCandidate> evaluate_connector_catalog_item(const ConnectorListing& listing,
                                                                 const ConnectorCatalogItem& item);
// The same against a given application version (tests; the program uses its own).
Result<ConnectorUpdateCandidate> evaluate_connector_catalog_item(const ConnectorListing& listing,
                                                                 const ConnectorCatalogItem& item,
                                                                 std::string_view app_version);

}  // namespace quillet::cloud
