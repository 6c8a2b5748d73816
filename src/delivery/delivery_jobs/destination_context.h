#pragma once
// Which connector serves a delivery job, whether account, connector and operation
// fit together, and how the media files travel: through the connector itself or
// through a host-transfer profile. Creation, previews, run preparation, the pre-run
// check and retries all work from the context built here. Nothing here writes to
// the catalog; building the built-in host-transfer connector only puts its worker
// script in place.

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "models/automation/resolved_connector.h"
#include "models/destination/destination_jobs.h"
#include "models/destination/stock_accounts.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_jobs {

enum class UploadMode { none, always, when_not_uploaded };
enum class FileRoute { none, connector, host_transfer };

struct DeliveryPlan {
  bool uses_host_transfer = false;  // exactly when file_route is host_transfer
  UploadMode upload_mode = UploadMode::none;
  FileRoute file_route = FileRoute::none;

  bool operator==(const DeliveryPlan&) const = default;
};

struct DestinationContext {
  models::StockAccount account;
  models::ResolvedConnector connector;
  std::string destination_id;
  std::optional<std::string> transfer_profile_id;  // only when the files go through a host
  DeliveryPlan plan;
};

// One of the four operations a delivery job can have: upload, submit, inspect, prepare.
bool is_delivery_operation(std::string_view operation);

Result<DeliveryPlan> plan_delivery(const models::ResolvedConnector& connector, std::string_view operation);
// A host-transfer id needs a profile with its login; any other id its active
// installed version. Kind, operation and destination id are checked in that order.
Result<models::ResolvedConnector> load_destination_connector(Services& services, std::string_view connector_id,
                                                             std::string_view operation);
Result<DestinationContext> build_destination_context(Services& services, const models::StockAccount& account,
                                                     const models::ResolvedConnector& connector,
                                                     std::string_view operation);
// Refused with "quillet:destinationAccountIntegrationMissing" unless the profile
// is linked to exactly this account.
Status require_profile_linked_to_account(std::string_view account_id,
                                         const std::optional<std::string>& linked_account_id);
// A new job naming no transfer profile: the preferred connector of the account's
// agency when it can serve, else the most recently installed one that can, else
// (uploads only) the built-in connector of the account's host-transfer profile.
Result<DestinationContext> resolve_connector_destination(Services& services, std::string_view account_id,
                                                         std::string_view operation);
// A new upload job through the named transfer profile, which must be the account's.
Result<DestinationContext> resolve_host_transfer_destination(Services& services, std::string_view account_id,
                                                             std::string_view profile_id, std::string_view operation);
// A stored job, through exactly the connector version it recorded, active or not.
Result<DestinationContext> resolve_destination_connector(Services& services, const models::DestinationJob& job);

}  // namespace quillet::delivery::delivery_jobs
