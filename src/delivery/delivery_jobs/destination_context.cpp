/*
 * Turns an account, an operation and a connector into the DestinationContext a delivery works
 * from, including the plan for how its file travels. Three resolvers lead to
 * build_destination_context: one chooses a connector for the account, one is given a transfer
 * profile, and one opens the connector and version recorded in a job. Each requires a usable
 * account before it loads a connector, and the build step checks that connector, account and
 * profile link agree. The first refusal or read error ends the resolution.
 */
#include "delivery/delivery_jobs/destination_context.h"

#include <algorithm>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "connectors/registry.h"
#include "db/destination_accounts/account_integrations.h"
#include "db/destination_accounts/stock_accounts.h"
#include "lib/errors.h"
#include "services/services.h"
#include "settings/settings_store.h"
#include "transfer/host_transfer/profiles.h"
#include "transfer/host_transfer/transfer_connector.h"

namespace quillet::delivery::delivery_jobs {

namespace {

namespace host_transfer = transfer::host_transfer;

constexpr std::string_view kDestinationKind = "destination";
// A connector whose id is not a transfer id can still take the host transfer route by declaring
// this capability.
constexpr std::string_view kHostTransferCapability = "host-transfer-v1";

bool is_host_transfer_id(std::string_view connector_id) {
  return host_transfer::parse_host_transfer_connector_id(connector_id).has_value();
}

// The version a new job would run, when the listing says it can.
const InstalledConnectorVersion* usable_active_version(const InstalledConnector& connector) {
  // The result points into the connector passed in. There is no fallback to another version: if
  // the active one is unusable or not listed, the answer is null even when an older one is usable.
  if (!connector.active_version) return nullptr;
  for (const InstalledConnectorVersion& version : connector.versions)
    if (version.version == *connector.active_version) return version.usable ? &version : nullptr;
  return nullptr;
}

// A settings file that cannot be read leaves the choice to the install order.
std::optional<std::string> preferred_connector(Services& services, const std::string& destination_id) {
  Result<AppSettings> settings = services.settings().load();
  if (!settings.ok()) return std::nullopt;
  const auto found = settings->destination_connector_preferences.find(destination_id);
  if (found == settings->destination_connector_preferences.end()) return std::nullopt;
  return found->second;
}

// Tries the preferred connector, then the most recently installed one, then, for uploads only, the
// account's transfer profile. The operation must already be among those the active version lists.
Result<std::string> choose_connector_id(Services& services, const models::StockAccount& account,
                                        std::string_view operation) {
  const ConnectorListing listing = QTRY(connectors::list_installed_connectors(services));
  // These point into the listing above, which must outlive the candidates; the chosen id is copied
  // out on return.
  struct Candidate {
    const std::string* id;
    const std::string* installed_at;
  };
  std::vector<Candidate> candidates;
  for (const InstalledConnector& connector : listing.connectors) {
    const InstalledConnectorVersion* active = usable_active_version(connector);
    if (!active || active->destination_id != account.destination_id) continue;
    if (std::find(active->operations.begin(), active->operations.end(), operation) == active->operations.end())
      continue;
    candidates.push_back({&connector.id, &active->installed_at_utc});
  }
  if (const std::optional<std::string> preferred = preferred_connector(services, account.destination_id)) {
    // A preference counts only among the candidates. If the preferred connector serves another
    // destination or lacks the operation, it is passed over without an error and the install order
    // decides.
    for (const Candidate& candidate : candidates)
      if (*candidate.id == *preferred) return *preferred;
  }
  if (!candidates.empty()) {
    // Newest first, comparing the times as text, so they must share a format that sorts by time.
    // Connectors with equal times keep their listing order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return *a.installed_at > *b.installed_at; });
    return *candidates.front().id;
  }
  // Reached only when no installed connector fits. Other operations have no such fallback, as a
  // transfer profile is used here for sending files only.
  if (operation == "upload") {
    const std::optional<std::string> profile_id =
        QTRY(db::find_account_transfer_profile_id(services.catalog(), account.id));
    // The prefix makes an id that load_destination_connector recognises and parses back into the
    // profile id.
    if (profile_id) return std::string(host_transfer::kTransferConnectorPrefix) + *profile_id;
  }
  return fail_code_only(err::destinationAccountIntegrationMissing);
}

}  // namespace

Result<DeliveryPlan> plan_delivery(const models::ResolvedConnector& connector, std::string_view operation) {
  if (!connectors::manifest_has_operation(connector, operation))
    return fail_code_only(err::destinationOperationUnsupported);
  DeliveryPlan plan;
  // An inspection sends no file, so the plan keeps its defaults and the transfer fields are not
  // worked out from the connector.
  if (operation == "inspect") return plan;
  // An upload always sends the file; submit and prepare send it only if the agency does not hold
  // it. Any other name is refused, even if the manifest declares it.
  if (operation == "upload")
    plan.upload_mode = UploadMode::always;
  else if (operation == "submit" || operation == "prepare")
    plan.upload_mode = UploadMode::when_not_uploaded;
  else
    return fail_code_only(err::destinationOperationUnsupported);
  // Either sign is enough: a transfer id or the declared capability gives
  // FileRoute::host_transfer, and a connector with neither delivers the file itself.
  plan.uses_host_transfer =
      is_host_transfer_id(connector.id) || connectors::manifest_has_capability(connector, kHostTransferCapability);
  plan.file_route = plan.uses_host_transfer ? FileRoute::host_transfer : FileRoute::connector;
  return plan;
}

bool is_delivery_operation(std::string_view operation) {
  // These are the names plan_delivery has a plan for. A new operation has to be added in both
  // places, or it passes here and is refused there.
  return operation == "upload" || operation == "submit" || operation == "inspect" || operation == "prepare";
}

Result<models::ResolvedConnector> load_destination_connector(Services& services, std::string_view connector_id,
                                                             std::string_view operation) {
  models::ResolvedConnector connector;
  // The form of the id decides the source: a transfer id is resolved from its profile, any other
  // id loads the active version of an installed connector.
  if (const std::optional<std::string> profile_id = host_transfer::parse_host_transfer_connector_id(connector_id)) {
    const automation_secrets::SecretStore store = automation_secrets::secret_store(services);
    // Checked before resolving, so a profile without a complete login gets its own error code.
    if (!QTRY(host_transfer::host_transfer_profile_configured(services.catalog(), store, *profile_id)))
      return fail_code_only(err::automationTransferCredentialsMissing);
    connector = QTRY(host_transfer::resolve_host_transfer_connector(services.catalog(), services.file_io(),
                                                                    services.profile(), connector_id,
                                                                    host_transfer::kTransferConnectorVersion));
  } else {
    connector = QTRY(connectors::load_active_connector(services, std::string(connector_id)));
  }
  // These checks apply to both sources. They come after loading because kind, operations and
  // destination are known only from the resolved connector.
  if (connector.kind != kDestinationKind) return fail_code_only(err::destinationConnectorWrongKind);
  if (!connectors::manifest_has_operation(connector, operation))
    return fail_code_only(err::destinationOperationUnsupported);
  if (!connector.destination_id) return fail_code_only(err::destinationConnectorWrongKind);
  return connector;
}

Status require_profile_linked_to_account(std::string_view account_id,
                                         const std::optional<std::string>& linked_account_id) {
  // A profile linked to no account and one linked to another account get the same refusal.
  if (!linked_account_id || *linked_account_id != account_id)
    return fail_code_only(err::destinationAccountIntegrationMissing);
  return ok_status();
}

Result<DestinationContext> build_destination_context(Services& services, const models::StockAccount& account,
                                                     const models::ResolvedConnector& connector,
                                                     std::string_view operation) {
  // Checked here as well because resolve_destination_connector arrives without passing through
  // load_destination_connector. It also makes the dereferences of destination_id below valid.
  if (connector.kind != kDestinationKind || !connector.destination_id)
    return fail_code_only(err::destinationConnectorWrongKind);
  if (account.destination_id != *connector.destination_id)
    return fail_code_only(err::destinationAccountDestinationMismatch);
  DestinationContext context;
  context.plan = QTRY(plan_delivery(connector, operation));
  const std::optional<std::string> own_profile = host_transfer::parse_host_transfer_connector_id(connector.id);
  // Only a connector that is itself a transfer profile needs this link check. Without it, one
  // account could deliver through a profile linked to another.
  if (own_profile)
    QTRY(require_profile_linked_to_account(account.id, QTRY(db::find_profile_account_id(services.catalog(), *own_profile))));
  if (context.plan.file_route == FileRoute::host_transfer) {
    std::optional<std::string> account_profile =
        QTRY(db::find_account_transfer_profile_id(services.catalog(), account.id));
    // The connector's own profile wins over the account's. If neither exists the id stays empty
    // and the context is still built; evaluate_destination_asset then reports assets that need the
    // transfer as not configured.
    context.transfer_profile_id = own_profile ? own_profile : std::move(account_profile);
  }
  context.account = account;
  context.connector = connector;
  context.destination_id = *connector.destination_id;
  return context;
}

Result<DestinationContext> resolve_connector_destination(Services& services, std::string_view account_id,
                                                         std::string_view operation) {
  const models::StockAccount account = QTRY(db::require_usable_account(services.catalog(), account_id));
  const std::string connector_id = QTRY(choose_connector_id(services, account, operation));
  const models::ResolvedConnector connector = QTRY(load_destination_connector(services, connector_id, operation));
  // The account may have been archived or disabled while the connector loaded.
  const models::StockAccount current = QTRY(db::require_usable_account(services.catalog(), account_id));
  // Compared with the account as read the second time; a connector without a destination id
  // compares unequal and is refused too.
  if (connector.destination_id != current.destination_id)
    return fail_code_only(err::destinationAccountDestinationMismatch);
  // Passes the second reading of the account, so the context does not carry the row from before
  // the connector loaded.
  return build_destination_context(services, current, connector, operation);
}

Result<DestinationContext> resolve_host_transfer_destination(Services& services, std::string_view account_id,
                                                             std::string_view profile_id, std::string_view operation) {
  if (operation != "upload") return fail_code_only(err::destinationOperationUnsupported);
  const models::StockAccount account = QTRY(db::require_usable_account(services.catalog(), account_id));
  // The link is checked before the connector loads, so a profile of another account is refused
  // before its login is looked at.
  QTRY(require_profile_linked_to_account(account.id, QTRY(db::find_profile_account_id(services.catalog(), profile_id))));
  const std::string connector_id = std::string(host_transfer::kTransferConnectorPrefix) + std::string(profile_id);
  const models::ResolvedConnector connector = QTRY(load_destination_connector(services, connector_id, operation));
  DestinationContext context = QTRY(build_destination_context(services, account, connector, operation));
  if (context.destination_id != account.destination_id)
    return fail_code_only(err::destinationAccountDestinationMismatch);
  // The context must carry the very profile asked for; an empty id compares unequal and is refused
  // as well.
  if (context.transfer_profile_id != profile_id) return fail_code_only(err::destinationAccountIntegrationMissing);
  return context;
}

Result<DestinationContext> resolve_destination_connector(Services& services, const models::DestinationJob& job) {
  const models::StockAccount account = QTRY(db::require_usable_account(services.catalog(), job.account_id));
  // Opens the version recorded in the job rather than the active one, so activating another
  // version does not change what an existing job runs.
  const models::ResolvedConnector connector =
      is_host_transfer_id(job.connector_id)
          ? QTRY(host_transfer::resolve_host_transfer_connector(services.catalog(), services.file_io(),
                                                                services.profile(), job.connector_id,
                                                                job.connector_version))
          : QTRY(connectors::load_installed_connector(services, job.connector_id, job.connector_version));
  DestinationContext context = QTRY(build_destination_context(services, account, connector, job.operation));
  // The build step has only matched the account with the connector. A job recorded for "agency-a"
  // is refused here if both now say "agency-b".
  if (context.destination_id != job.destination_id) return fail_code_only(err::destinationAccountDestinationMismatch);
  return context;
}

}  // namespace quillet::delivery::delivery_jobs
