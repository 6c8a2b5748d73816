/*
 * Fetches the connector catalog, accepts it in one known format and judges single entries against
 * the installed connectors. The fetch hands the body to the parser, so a caller gets either a
 * whole catalog or an error. The evaluation then takes one entry and a listing and tells what is
 * installed, what is offered and whether the application is new enough. No catalog is kept here
 * between calls.
 */
#include "cloud/connector_catalog.h"

#include <utility>

#include "cloud/endpoint.h"
#include "cloud/telemetry.h"
#include "lib/build_info.h"
#include "lib/errors.h"
#include "lib/http.h"
#include "lib/json/record.h"
#include "lib/semver.h"

namespace quillet::cloud {

QUILLET_JSON_RECORD_DEFINE(ConnectorCatalogItem,
    field<&Self::id>("id"),
    field<&Self::title>("title"),
    field<&Self::version>("version"),
    field<&Self::min_app_version>("minAppVersion"),
    field<&Self::url>("url"),
    field<&Self::sha256>("sha256"),
    field<&Self::signature>("signature"));

QUILLET_JSON_RECORD_DEFINE(ConnectorCatalog,
    field<&Self::version>("version"),
    field<&Self::schema>("schema"),
    field<&Self::connectors>("connectors"));

QUILLET_JSON_RECORD_DEFINE(ConnectorUpdateCandidate,
    field<&Self::id>("id"),
    field<&Self::title>("title"),
    field<&Self::installed_version>("installedVersion"),
    field<&Self::available_version>("availableVersion"),
    field<&Self::min_app_version>("minAppVersion"),
    field<&Self::compatible>("compatible"),
    field<&Self::already_installed>("alreadyInstalled"));

QUILLET_JSON_RECORD_DEFINE(ConnectorUpdateSummary,
    field<&Self::installed>("installed"),
    field<&Self::skipped>("skipped"),
    field<&Self::failed>("failed"),
    field<&Self::state>("state"));

namespace {

constexpr int kCatalogTimeoutSeconds = 20;

// Serves both the choice of the version to show and the already-installed test, so the two agree
// on what a working version is.
bool intact_and_usable(const InstalledConnectorVersion& v) { return v.compatible && v.integrity_valid && v.usable; }

// The text of the highest version that parses among those `take` admits.
template <class Take>
std::optional<std::string> highest_version(const InstalledConnector& connector, Take take) {
  std::optional<SemVer> best;
  // Points into the connector's own list, so the version is returned as it was written there, not
  // rebuilt from its parsed form.
  const std::string* best_text = nullptr;
  for (const InstalledConnectorVersion& v : connector.versions) {
    if (!take(v)) continue;
    // A text that does not parse is passed over; if none parses, the result is nullopt.
    auto parsed = parse_semver(v.version);
    if (!parsed) continue;
    // Versions are ordered by their parts and not as text, so 1.10.0 beats 1.9.0. The test is
    // strict, so the first of two equals stays.
    if (!best || semver_order_with_build(*parsed, *best) > 0) {
      best = std::move(*parsed);
      best_text = &v.version;
    }
  }
  if (!best_text) return std::nullopt;
  return *best_text;
}

}  // namespace

Result<ConnectorCatalog> parse_connector_catalog(std::string_view text) {
  auto catalog = json::from_text<ConnectorCatalog>(text);
  if (!catalog) return fail_bare(err::cloud_connector_catalog_invalid, catalog.error());
  // Both must match exactly: the right schema with version 2 is refused rather than read in part.
  if (catalog->schema != kConnectorCatalogSchema || catalog->version != kConnectorCatalogVersion)
    return fail_bare(err::cloud_connector_catalog_unsupported);
  return catalog;
}

Result<ConnectorCatalog> fetch_connector_catalog(const CloudEndpoint& endpoint, TelemetryQueue& telemetry,
                                                 std::stop_token stop) {
  // A failure to queue the event is ignored and does not stop the fetch. Standing before the
  // address test, it also counts attempts that end as not configured.
  static_cast<void>(enqueue_telemetry_event(telemetry, "connector_update_checked", 1));
  auto base = cloud_api_base_url(endpoint);
  if (!base) return fail_bare(err::cloud_not_configured);
  auto client = cloud_http_client(endpoint, kCatalogTimeoutSeconds);
  if (!client) return fail(client.error());
  http::Request request;
  request.url = *base + "/connectors/catalog?channel=stable";
  // The result has two layers: an empty outer one means `stop` fired, an error in the inner one
  // means the request itself failed.
  auto sent = http::cancellable_http_send(stop, *client, std::move(request));
  if (!sent) return fail_code_only(err::automationPreparationCancelled);
  auto& response = *sent;
  if (!response) return fail_bare(err::cloud_connector_catalog_request, response.error());
  // A redirect is an answer like any other: its own body is read below.
  if (response->status() >= 400)
    return fail_bare(err::cloud_connector_catalog_status, http_status_text(response->status()));
  auto body = response->read_body(kMaxConnectorCatalogBytes, false, stop);
  // A failed read can come from `stop` or from the transfer. The token is asked first, or a
  // cancelled read would be reported as an invalid catalog.
  if (!body && stop.stop_requested()) return fail_code_only(err::automationPreparationCancelled);
  if (!body) return fail_bare(err::cloud_connector_catalog_invalid, body.error());
  // An overlong body arrives as a value marked refused, not as an error, so it needs its own test
  // before parsing.
  if (body->refused)
    return fail_bare(err::cloud_connector_catalog_invalid,
                     "the answer is longer than " + std::to_string(kMaxConnectorCatalogBytes) + " bytes");
  return parse_connector_catalog(body->bytes);
}

Result<ConnectorUpdateCandidate> evaluate_connector_catalog_item(const ConnectorListing& listing,
                                                                 const ConnectorCatalogItem& item) {
  return evaluate_connector_catalog_item(listing, item, kAppVersion);
}

Result<ConnectorUpdateCandidate> evaluate_connector_catalog_item(const ConnectorListing& listing,
                                                                 const ConnectorCatalogItem& item,
                                                                 std::string_view app_version) {
  // Both version texts must parse before anything is compared; the error carries the id so that
  // the caller can tell which entry is at fault.
  auto published = parse_semver(item.version);
  if (!published) return fail_bare(err::cloud_connector_invalid_version, item.id);
  auto min_app = parse_semver(item.min_app_version);
  if (!min_app) return fail_bare(err::cloud_connector_invalid_min_app_version, item.id);

  // The values follow the field order: nullopt is installed_version, and the two flags at the end
  // keep false.
  ConnectorUpdateCandidate candidate{item.id, item.title, std::nullopt, item.version, item.min_app_version};
  const InstalledConnector* installed = nullptr;
  for (const InstalledConnector& c : listing.connectors)
    if (c.id == item.id) {
      installed = &c;
      break;
    }
  if (installed) {
    // The active version goes first, then the highest working one, then the highest of any state,
    // so that even a damaged installation shows a version. With none active, a usable 1.2.0 and a
    // damaged 1.3.0, the result is 1.2.0.
    if (installed->active_version)
      candidate.installed_version = installed->active_version;
    else if (auto usable = highest_version(*installed, intact_and_usable))
      candidate.installed_version = std::move(usable);
    else
      candidate.installed_version = highest_version(*installed, [](const InstalledConnectorVersion&) { return true; });

    for (const InstalledConnectorVersion& v : installed->versions) {
      // Only the active version counts: an intact 2.0.0 that is not active leaves the flag false
      // when 2.0.0 is offered. An active 2.1.0 sets it, being newer than the offer.
      if (!intact_and_usable(v) || !v.active) continue;
      auto parsed = parse_semver(v.version);
      if (parsed && semver_order_with_build(*parsed, *published) >= 0) {
        candidate.already_installed = true;
        break;
      }
    }
  }
  auto app = parse_semver(app_version);
  // An application version that does not parse makes the entry incompatible, not an error.
  // Equality passes: 1.4.0 meets a minimum of 1.4.0.
  candidate.compatible = app && semver_order_with_build(*app, *min_app) >= 0;
  return candidate;
}

}  // namespace quillet::cloud
