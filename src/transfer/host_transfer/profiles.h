#pragma once
// The stored host-transfer profiles as the profile editor sees them: listing with
// the login and account-link state, saving, deleting, and the login of each profile.
// Every changing operation answers with the whole list, read again afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/requests.h"
#include "models/host_transfer/host_transfer_profile.h"
#include "models/host_transfer/host_transfer_records.h"

namespace quillet::transfer::host_transfer {

inline constexpr std::uint64_t kProfileLimit = 100;

using ProfileViews = std::vector<models::HostTransferProfileView>;

// By exact id (no trimming or case folding); none gives
// "quillet:automationHostTransferInvalid".
Result<models::HostTransferProfile> find_host_transfer_profile(db::CatalogPool& pool, std::string_view id);

// Oldest first. A login that cannot be read counts as none; a repository error fails.
Result<ProfileViews> list_host_transfer_profile_views(db::CatalogPool& pool,
                                                      const automation_secrets::SecretStore& store);
// Whether the profile has a saved password and, for SFTP, a pinned host key.
Result<bool> host_transfer_profile_configured(db::CatalogPool& pool, const automation_secrets::SecretStore& store,
                                              std::string_view id);

// Adds or updates the profile (normalised) with its account link. A linked account
// must be usable; a new profile beyond the 100th is refused; a host key sent back
// unchanged for another server is dropped.
Result<ProfileViews> upsert_host_transfer_profile(db::CatalogPool& pool, const automation_secrets::SecretStore& store,
                                                  const models::HostTransferProfileInput& input);
// Refused with "quillet:automationHostTransferInUse" while direct transfers of the
// profile are queued or running; removes its account links, the row, then its login.
Result<ProfileViews> remove_host_transfer_profile(db::CatalogPool& pool, const automation_secrets::SecretStore& store,
                                                  std::string_view id);

Result<ProfileViews> store_host_transfer_credentials(db::CatalogPool& pool,
                                                     const automation_secrets::SecretStore& store,
                                                     std::string_view id, std::string_view username,
                                                     std::string_view password);
Result<ProfileViews> erase_host_transfer_credentials(db::CatalogPool& pool,
                                                     const automation_secrets::SecretStore& store, std::string_view id);
// The saved password alone, on the front end's explicit request.
Result<std::string> read_host_transfer_password(db::CatalogPool& pool, const automation_secrets::SecretStore& store,
                                                std::string_view id);

}  // namespace quillet::transfer::host_transfer
