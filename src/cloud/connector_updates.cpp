/*
 * Compares the published catalog with the connectors installed here and reports or installs the
 * differences. Each operation fetches a new catalog, reads the installed listing and lets
 * evaluate_connector_catalog_item judge entries against it; the two that install ask for a signing
 * key before any of that and hand chosen entries to download_connector_package. A run over the
 * whole catalog carries the listing returned by one install into the judgement of the next entry.
 */
#include "cloud/connector_updates.h"

#include <algorithm>
#include <utility>

#include "cloud/connector_download.h"
#include "cloud/endpoint.h"
#include "cloud/telemetry.h"
#include "connectors/registry.h"
#include "lib/errors.h"
#include "lib/path_keys.h"
#include "services/services.h"

namespace quillet::cloud {
namespace {

// The program's exit cuts every request of these commands short.
Result<ConnectorCatalog> fetch_catalog(Services& services) {
  return fetch_connector_catalog(cloud_endpoint(services.environment()), services.part<TelemetryQueue>(),
                                 services.exit_token());
}

}  // namespace

Result<std::vector<ConnectorUpdateCandidate>> check_connector_updates(Services& services) {
  auto catalog = fetch_catalog(services);
  if (!catalog) return catalog.take_error();
  auto listing = connectors::list_installed_connectors(services);
  if (!listing) return listing.take_error();
  // The lower-cased title is kept beside its candidate, so it is worked out once per entry and not
  // again at every comparison of the sort.
  std::vector<std::pair<std::string, ConnectorUpdateCandidate>> keyed;
  keyed.reserve(catalog->connectors.size());
  for (const ConnectorCatalogItem& item : catalog->connectors) {
    auto candidate = evaluate_connector_catalog_item(*listing, item);
    if (!candidate) return candidate.take_error();
    // std::move here is only a cast: both arguments are evaluated before emplace_back builds the
    // pair, so the title is still whole when unicode_lower reads it.
    keyed.emplace_back(unicode_lower(candidate->title), std::move(*candidate));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ConnectorUpdateCandidate> candidates;
  candidates.reserve(keyed.size());
  for (auto& [key, candidate] : keyed) candidates.push_back(std::move(candidate));
  return candidates;
}

Result<ConnectorListing> install_connector_update(Services& services, const std::string& connector_id) {
  if (!connector_signing_public_key(cloud_endpoint(services.environment()))) return fail_bare(err::cloud_connector_updates_not_configured);
  auto catalog = fetch_catalog(services);
  if (!catalog) return catalog.take_error();
  auto item = std::find_if(catalog->connectors.begin(), catalog->connectors.end(),
                           [&](const ConnectorCatalogItem& c) { return c.id == connector_id; });
  if (item == catalog->connectors.end()) return fail_bare(err::cloud_connector_not_published);
  auto listing = connectors::list_installed_connectors(services);
  if (!listing) return listing.take_error();
  auto candidate = evaluate_connector_catalog_item(*listing, *item);
  if (!candidate) return candidate.take_error();
  // Tested before compatibility, so a connector that is already up to date answers with the
  // unchanged listing even when the catalog's entry is marked incompatible.
  if (candidate->already_installed) return listing;
  if (!candidate->compatible) return fail_bare(err::cloud_connector_incompatible, item->id);
  return download_connector_package(services, *item);
}

Result<ConnectorUpdateSummary> update_all_connectors(Services& services) {
  if (!connector_signing_public_key(cloud_endpoint(services.environment()))) return fail_bare(err::cloud_connector_updates_not_configured);
  auto catalog = fetch_catalog(services);
  if (!catalog) return catalog.take_error();
  auto listing = connectors::list_installed_connectors(services);
  if (!listing) return listing.take_error();
  ConnectorUpdateSummary summary;
  // From here summary.state is the one current listing; a successful install replaces it and a
  // failed one leaves it as it was.
  summary.state = std::move(*listing);
  for (const ConnectorCatalogItem& item : catalog->connectors) {
    // Judged against the state the updates before it left.
    auto candidate = evaluate_connector_catalog_item(summary.state, item);
    if (!candidate) {
      // An entry that cannot be judged is noted and passed over, so it does not keep the later
      // ones from their updates.
      summary.failed.push_back(item.id + ": " + candidate.error());
      continue;
    }
    // Without an installed version the entry is skipped, so this run updates connectors but adds
    // none. An incompatible entry is also counted as skipped, where install_connector_update would
    // return an error.
    const bool wanted = candidate->installed_version && !candidate->already_installed && candidate->compatible;
    if (!wanted) {
      summary.skipped.push_back(item.id + " " + item.version);
      continue;
    }
    auto updated = download_connector_package(services, item);
    // What the exit cut short is no failure of the connector, and the ones after it
    // are not tried.
    if (!updated && services.exiting()) return fail_code_only(err::automationPreparationCancelled);
    if (!updated) {
      summary.failed.push_back(item.id + ": " + updated.error());
      continue;
    }
    summary.state = std::move(*updated);
    summary.installed.push_back(item.id + " " + item.version);
  }
  return summary;
}

}  // namespace quillet::cloud
