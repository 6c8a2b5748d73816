#pragma once
// The rows that tie a stock account to what lies outside the account table: the
// host-transfer profiles that deliver for it ("host-transfer") and the identity a
// connector saw it signed in as ("identity").
//
// Every function works on the Catalog it is given. Lookups that find nothing give absent or empty; deletions of nothing
// succeed. Failures are the pool's error text or the database's message text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/destination/stock_accounts.h"

namespace quillet::db {

// The account's identity with a key; absent when none is stored.
Result<std::optional<models::AccountIdentity>> load_account_identity(Catalog catalog, std::string_view account_id);
// Records the identity in the account's one identity row (made on first use; its
// creation time stays on later records). `verified_at` is also the update time. No
// connector id stores none.
Status upsert_account_identity(Catalog catalog, std::string_view account_id,
                               std::optional<std::string_view> connector_id, std::string_view remote_account_key,
                               std::string_view remote_account_label, std::string_view verified_at);
// The identity a connector saw the account signed in as, verified now: key and label
// trimmed of white space. An unknown account is "quillet:destinationAccountNotFound",
// a key that is blank "quillet:destinationAccountIdentityInvalid". Only a login
// (`may_rebind`) replaces a stored identity of another key: any other run that
// reports one leaves it, so that the identity check still catches that run.
Status record_account_identity(Catalog catalog, std::string_view account_id,
                               std::optional<std::string_view> connector_id, std::string_view remote_account_key,
                               std::string_view remote_account_label, bool may_rebind);
// Rows of both kinds.
Result<std::uint64_t> count_account_integrations(Catalog catalog, std::string_view account_id);
// The account that owns the host-transfer profile.
Result<std::optional<std::string>> find_profile_account_id(Catalog catalog, std::string_view profile_id);
// The account's oldest linked profile.
Result<std::optional<std::string>> find_account_transfer_profile_id(Catalog catalog, std::string_view account_id);
// The account's linked profiles, oldest link first.
Result<std::vector<std::string>> list_account_transfer_profile_ids(Catalog catalog, std::string_view account_id);
// Rows of both kinds.
Status delete_account_integrations(Catalog catalog, std::string_view account_id);
Status delete_profile_integrations(Catalog catalog, std::string_view profile_id);

}  // namespace quillet::db
