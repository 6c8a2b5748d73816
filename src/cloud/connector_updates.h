#pragma once
// Bringing installed connectors up to the catalog: a report of every entry, one
// connector installed by id, or every outdated installed connector in turn. The
// program's exit cuts their requests short: each then answers
// "quillet:automationPreparationCancelled".

#include <string>
#include <vector>

#include "cloud/connector_catalog.h"
#include "lib/result.h"
#include "models/automation/connectors.h"

namespace quillet {
class Services;
}

namespace quillet::cloud {

// Every catalog entry judged against the installed connectors, ordered by title
// lower-cased (stable: equal titles keep catalog order). Needs no signing key.
Result<std::vector<ConnectorUpdateCandidate>> check_connector_updates(Services& services);

// The catalog version of that connector (id matched exactly), installed unless an
// active usable version already reaches it. Refused before any request without a
// usable signing key (err::cloud_connector_updates_not_configured); an id the catalog
// lacks: err::cloud_connector_not_published; too new for this application:
// err::cloud_connector_incompatible and the id.
Result<ConnectorListing> install_connector_update(Services& services, const std::string& connector_id);

// Updates, one after another in catalog order, every installed connector the
// catalog offers a newer compatible version of; each entry lands in exactly one of
// `installed`, `skipped` ("<id> <version>") and `failed` ("<id>: <error>"). Fails
// as a whole only without a signing key, without a catalog or a listing.
Result<ConnectorUpdateSummary> update_all_connectors(Services& services);

}  // namespace quillet::cloud
