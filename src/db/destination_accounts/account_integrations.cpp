/*
 * Keeps an account's profile links and its recorded identity as rows of one table, told apart by
 * kind. Recording an identity runs from the account check through trimming and the comparison with
 * the stored key to an insert or update. Each of these database steps leases its own connection
 * and no transaction spans them, so another writer can come in between. The profile lookups share
 * one select, whose order decides which link counts as the oldest.
 */
#include "db/destination_accounts/account_integrations.h"

#include <fmt/format.h>

#include "db/destination_accounts/stock_accounts.h"
#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "lib/uuid.h"

namespace quillet::db {

using models::AccountIdentity;

namespace {

// The id settles ties between links made at the same time. The single lookup adds LIMIT 1 to this
// same text, so it returns the first entry of the full list.
constexpr std::string_view kSelectAccountProfiles =
    "SELECT transfer_profile_id FROM stock_account_integrations "
    "WHERE account_id = ?1 AND kind = 'host-transfer' AND transfer_profile_id IS NOT NULL ORDER BY created_at_utc, id";

// Expects SQL with one parameter and a text in column 0, and reads the first row only. It takes a
// connection and not a Catalog, so upsert_account_identity can look up and write on one lease.
Result<std::optional<std::string>> first_account_text(Connection& conn, std::string_view sql, std::string_view id) {
  Statement st = QTRY(conn.prepare(sql));
  QTRY(st.bind(1, id));
  return rows::first<std::string>(st, [](const Statement& row) { return rows::text(row, 0); });
}

}  // namespace

namespace {
// Where the account identity select lists its columns.
namespace identity_col {
// Must match the column order of the select in load_account_identity.
enum : int {
  kRemoteAccountKey = 0,
  kRemoteAccountLabel = 1,
  kIdentityVerifiedAtUtc = 2,
};
}  // namespace identity_col
}  // namespace

// An identity row whose key is NULL counts as absent here.
Result<std::optional<AccountIdentity>> load_account_identity(Catalog catalog, std::string_view account_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      "SELECT remote_account_key, remote_account_label, identity_verified_at_utc FROM stock_account_integrations "
      "WHERE account_id = ?1 AND kind = 'identity' AND remote_account_key IS NOT NULL"));
  QTRY(st.bind(1, account_id));
  return rows::first<AccountIdentity>(st, [](const Statement& row) -> Result<AccountIdentity> {
    AccountIdentity identity;
    identity.remote_account_key = QTRY(rows::text(row, identity_col::kRemoteAccountKey));
    identity.remote_account_label = QTRY(rows::text(row, identity_col::kRemoteAccountLabel));
    identity.identity_verified_at_utc = QTRY(rows::text(row, identity_col::kIdentityVerifiedAtUtc));
    return identity;
  });
}

Status upsert_account_identity(Catalog catalog, std::string_view account_id,
                               std::optional<std::string_view> connector_id, std::string_view remote_account_key,
                               std::string_view remote_account_label, std::string_view verified_at) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Looks by kind alone, without asking for a key, so a row that load_account_identity passes over
  // is updated and not doubled.
  const std::optional<std::string> existing = QTRY(first_account_text(
      *conn, "SELECT id FROM stock_account_integrations WHERE account_id = ?1 AND kind = 'identity'", account_id));
  // On insert ?6 fills three columns: the verification, creation and update times start out equal.
  if (!existing)
    return conn->execute(
        "INSERT INTO stock_account_integrations(id, account_id, kind, connector_id, remote_account_key, "
        "remote_account_label, identity_verified_at_utc, created_at_utc, updated_at_utc) "
        "VALUES(?1, ?2, 'identity', ?3, ?4, ?5, ?6, ?6, ?6)",
        new_uuid_v4(), account_id, connector_id, remote_account_key, remote_account_label, verified_at);
  // The parameters are numbered anew: ?1 is now the row's own id, not the account's. The creation
  // time is left out of the SET list and so survives.
  return conn->execute(
      "UPDATE stock_account_integrations SET connector_id = ?2, remote_account_key = ?3, remote_account_label = ?4, "
      "identity_verified_at_utc = ?5, updated_at_utc = ?5 WHERE id = ?1",
      *existing, connector_id, remote_account_key, remote_account_label, verified_at);
}

// The account is checked before the key, so an unknown account with a blank key is reported as not
// found.
Status record_account_identity(Catalog catalog, std::string_view account_id,
                               std::optional<std::string_view> connector_id, std::string_view remote_account_key,
                               std::string_view remote_account_label, bool may_rebind) {
  if (!QTRY(load_stock_account(catalog, account_id)))
    return fail_code_only(err::destinationAccountNotFound);
  // Trimming comes before both the blank test and the comparison: a key of spaces counts as empty,
  // and " a1 " matches a stored "a1".
  const std::string key = trim_unicode_whitespace(remote_account_key);
  if (key.empty()) return fail_code_only(err::destinationAccountIdentityInvalid);
  if (!may_rebind) {
    const std::optional<models::AccountIdentity> stored = QTRY(load_account_identity(catalog, account_id));
    // With "a1" stored and "b2" reported, the row stays as it is and the call still succeeds, so
    // the caller cannot tell from the status that nothing was written. An equal key goes on and
    // renews the label and the verification time.
    if (stored && stored->remote_account_key != key) return {};
  }
  return upsert_account_identity(catalog, account_id, connector_id, key, trim_unicode_whitespace(remote_account_label),
                                 catalog_timestamp(catalog.clock().now()));
}

Result<std::uint64_t> count_account_integrations(Catalog catalog, std::string_view account_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  const std::int64_t n =
      QTRY(conn->query_int64("SELECT COUNT(*) FROM stock_account_integrations WHERE account_id = ?1", account_id));
  // A row count is never negative, so the cast keeps its value.
  return static_cast<std::uint64_t>(n);
}

// Sets no order among matches, so the answer is definite only while a profile is linked to a
// single account.
Result<std::optional<std::string>> find_profile_account_id(Catalog catalog, std::string_view profile_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return first_account_text(*conn,
                    "SELECT account_id FROM stock_account_integrations "
                    "WHERE transfer_profile_id = ?1 AND kind = 'host-transfer'",
                    profile_id);
}

Result<std::optional<std::string>> find_account_transfer_profile_id(Catalog catalog, std::string_view account_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return first_account_text(*conn, fmt::format("{} LIMIT 1", kSelectAccountProfiles), account_id);
}

Result<std::vector<std::string>> list_account_transfer_profile_ids(Catalog catalog, std::string_view account_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(kSelectAccountProfiles));
  QTRY(st.bind(1, account_id));
  return rows::text_list(st);
}

Status delete_account_integrations(Catalog catalog, std::string_view account_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("DELETE FROM stock_account_integrations WHERE account_id = ?1", account_id);
}

// Matches by profile and not by kind. A row whose transfer_profile_id is NULL never equals the
// parameter and therefore stays.
Status delete_profile_integrations(Catalog catalog, std::string_view profile_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("DELETE FROM stock_account_integrations WHERE transfer_profile_id = ?1", profile_id);
}

}  // namespace quillet::db
