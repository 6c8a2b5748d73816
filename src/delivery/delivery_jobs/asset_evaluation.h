#pragma once
// What the catalog says about one asset at one agency, for deciding whether the
// asset can become an item of a delivery job: its delivery markers, the metadata
// set that applies to the agency and the agency's stock policy. A command that
// judges many assets reads the stock definitions once and passes them in.

#include <string>
#include <string_view>
#include <vector>

#include "catalog/stock_policy/effective_policy.h"
#include "lib/result.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/catalog/sidecar_markers.h"
#include "models/catalog/stock_definition.h"
#include "models/sidecar/stock_aliases.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_jobs {

struct DestinationMarkerStatus {
  bool uploaded = false;   // an upload, submit, accept or reject marker for the agency
  bool submitted = false;  // a submit, accept or reject marker for the agency

  bool operator==(const DestinationMarkerStatus&) const = default;
};

// A marker counts when its subject's canonical stock name is the destination id,
// byte for byte; markers of other names or without a subject never do.
DestinationMarkerStatus marker_status_at(const std::vector<models::ImsMarker>& markers,
                                         const models::StockAliasMap& aliases, std::string_view destination_id);
Result<DestinationMarkerStatus> destination_marker_status(Services& services, std::string_view asset_id,
                                                          std::string_view destination_id);

// The current subject of the definition named exactly `destination_id`, trimmed;
// the destination id itself when there is no such definition or its subject is blank.
std::string destination_metadata_set_name(const std::vector<models::StockDefinition>& definitions,
                                          std::string_view destination_id);
Result<models::EffectiveMetadataSet> load_destination_metadata_set(Services& services, std::string_view asset_id,
                                                                   std::string_view destination_id);

// The named definition's effective policy, else the built-in policy of that name.
catalog::stock_policy::EffectiveStockPolicy destination_stock_policy(
    const std::vector<models::StockDefinition>& definitions, std::string_view destination_id);
Result<catalog::stock_policy::EffectiveStockPolicy> destination_stock_policy(Services& services,
                                                                             std::string_view destination_id);

}  // namespace quillet::delivery::delivery_jobs
