#pragma once
// The host-transfer profile rows (FTP, FTPS with explicit TLS, SFTP connections to
// the agencies' upload hosts) and their link to an owning stock account.
//
// Every function works on the Catalog it is given. Failures are the pool's error
// text or the database's message text; a stored protocol that is not one of the
// three known texts fails the list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/host_transfer/host_transfer_profile.h"

namespace quillet::db {

// Oldest first, ties by id.
Result<std::vector<models::HostTransferProfile>> load_host_transfer_profiles(Catalog catalog);
Result<std::uint64_t> count_host_transfer_profiles(Catalog catalog);
// True when a row was deleted.
Result<bool> delete_host_transfer_profile_row(Catalog catalog, std::string_view id);
// In one transaction: inserts or updates the profile (its creation time stays) and
// moves its integration row to the account (the link's creation time renewed only
// when the owner changes), or removes its integration rows when no account is
// given. An unknown account fails on the foreign key and nothing remains.
Status save_host_transfer_profile(Catalog catalog, const models::HostTransferProfile& profile,
                                  const std::optional<std::string>& account_id);
// The same, refused (false, nothing written) when the profile is new and `limit`
// profiles are stored already; the count and the write are one transaction.
Result<bool> save_host_transfer_profile_within_limit(Catalog catalog, const models::HostTransferProfile& profile,
                                                     const std::optional<std::string>& account_id,
                                                     std::uint64_t limit);
// Columns: id, title, protocol, host, port, remote_directory, host_key_sha256. The
// protocol must be exactly one of the known texts: read as plain FTP, an unknown
// one would send a login in clear to a host that expects TLS or SSH.
Result<models::HostTransferProfile> map_host_transfer_profile_row(const Statement& row);

}  // namespace quillet::db
