/*
 * Stores host transfer profiles and the integration row that links each to an owning account. Both
 * save functions go through write_profile inside a transaction they open themselves, so a profile
 * and its link are stored together or not at all. They differ in that one first counts the stored
 * profiles under a write lock. Reading checks each row's protocol and port, and a single bad row
 * fails the whole list.
 */
#include "db/direct_transfer/host_transfer_profiles.h"

#include <fmt/format.h>

#include "db/destination_accounts/account_integrations.h"
#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/text.h"
#include "lib/uuid.h"

namespace quillet::db {

using models::HostTransferProfile;

namespace {
// Where the profile select lists its columns.
namespace host_profile_col {
enum : int {
  kId = 0,
  kTitle = 1,
  kProtocol = 2,
  kHost = 3,
  kPort = 4,
  kRemoteDirectory = 5,
  kHostKeySha256 = 6,
};
}  // namespace host_profile_col
}  // namespace

// Reads by position, so a select that uses it must follow host_profile_col. The protocol is
// checked first, and an unknown one is reported with its text, index and column name.
Result<HostTransferProfile> map_host_transfer_profile_row(const Statement& row) {
  HostTransferProfile p;
  const std::string protocol = QTRY(rows::text(row, host_profile_col::kProtocol));
  const std::optional<models::TransferProtocol> known = models::parse_transfer_protocol(protocol);
  if (!known)
    return fail(fmt::format("Invalid transfer protocol \"{}\" at index: {}, name: {}", protocol,
                            static_cast<int>(host_profile_col::kProtocol),
                            row.column_name(host_profile_col::kProtocol)));
  p.protocol = *known;
  p.id = QTRY(rows::text(row, host_profile_col::kId));
  p.title = QTRY(rows::text(row, host_profile_col::kTitle));
  p.host = QTRY(rows::text(row, host_profile_col::kHost));
  const std::int64_t port = QTRY(rows::int64(row, host_profile_col::kPort));
  // Checked before the cast to 16 bits, which would otherwise wrap without notice: 70000 would
  // become port 4464. Both 0 and 65535 are accepted.
  if (port < 0 || port > 65535) return fail(rows::integer_out_of_range(port, host_profile_col::kPort));
  p.port = static_cast<std::uint16_t>(port);
  p.remote_directory = QTRY(rows::text(row, host_profile_col::kRemoteDirectory));
  p.host_key_sha256 = QTRY(rows::opt_text(row, host_profile_col::kHostKeySha256));
  return p;
}

Result<std::vector<HostTransferProfile>> load_host_transfer_profiles(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Saving an existing profile leaves created_at_utc as it was, so an edit does not move it in
  // this order.
  Statement st = QTRY(conn->prepare(
      "SELECT id, title, protocol, host, port, remote_directory, host_key_sha256 FROM host_transfer_profiles "
      "ORDER BY created_at_utc, id"));
  return rows::collect<HostTransferProfile>(st, map_host_transfer_profile_row);
}

Result<std::uint64_t> count_host_transfer_profiles(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  return static_cast<std::uint64_t>(QTRY(conn->query_int64("SELECT COUNT(*) FROM host_transfer_profiles")));
}

Result<bool> delete_host_transfer_profile_row(Catalog catalog, std::string_view id) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute("DELETE FROM host_transfer_profiles WHERE id = ?1", id));
  return conn->changes() > 0;
}

namespace {

// The row and its account link, inside the caller's transaction.
Status write_profile(Connection& conn, const HostTransferProfile& p, const std::optional<std::string>& account_id) {
  // An upsert: ?8 fills both times of a new row, while the conflict branch leaves out
  // created_at_utc, so an existing profile keeps its creation time and only updated_at_utc moves.
  QTRY(conn.execute(
      "INSERT INTO host_transfer_profiles(id, title, protocol, host, port, remote_directory, host_key_sha256, "
      "created_at_utc, updated_at_utc) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, protocol = excluded.protocol, host = excluded.host, "
      "port = excluded.port, remote_directory = excluded.remote_directory, "
      "host_key_sha256 = excluded.host_key_sha256, updated_at_utc = excluded.updated_at_utc",
      p.id, p.title, models::transfer_protocol_text(p.protocol), p.host, static_cast<std::int64_t>(p.port),
      p.remote_directory, p.host_key_sha256, catalog_timestamp(conn.clock().now())));
  if (account_id) {
    const std::string linked_at = catalog_timestamp(conn.clock().now());
    // The CASE sees the old owner: a profile moved to another account becomes that
    // account's newest; re-saved under the same owner it keeps its place.
    QTRY(conn.execute(
        "UPDATE stock_account_integrations SET created_at_utc = CASE WHEN account_id = ?1 THEN created_at_utc "
        "ELSE ?3 END, account_id = ?1, updated_at_utc = ?3 WHERE transfer_profile_id = ?2 AND kind = 'host-transfer'",
        *account_id, p.id, linked_at));
    // SQLite counts a matched row as changed even when its values stay the same, so 0 means that
    // no link exists yet. A profile linked to A at 10:00 and saved under B at 12:00 gets
    // created_at_utc 12:00; saved under B again at 13:00 it keeps 12:00 and only updated_at_utc
    // becomes 13:00.
    if (conn.changes() == 0)
      QTRY(conn.execute(
          "INSERT INTO stock_account_integrations(id, account_id, kind, transfer_profile_id, created_at_utc, "
          "updated_at_utc) VALUES(?1, ?2, 'host-transfer', ?3, ?4, ?4)",
          new_uuid_v4(), *account_id, p.id, linked_at));
  } else {
    // No account means the profile is to have no owner, so existing links go; it does not mean
    // leave the link as it is.
    QTRY(delete_profile_integrations(conn, p.id));
  }
  return ok_status();
}

}  // namespace

// Has no limit on the number of profiles; the function below adds one.
Status save_host_transfer_profile(Catalog catalog, const HostTransferProfile& p,
                                  const std::optional<std::string>& account_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  QTRY(write_profile(*conn, p, account_id));
  return tx.commit();
}

Result<bool> save_host_transfer_profile_within_limit(Catalog catalog, const HostTransferProfile& p,
                                                     const std::optional<std::string>& account_id,
                                                     std::uint64_t limit) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Immediate takes the write lock before the count. With a limit of 10 and 9 stored, two saves at
  // once could otherwise both count 9 and store an 11th profile.
  Transaction tx = QTRY(Transaction::begin(*conn, TransactionMode::Immediate));
  const std::int64_t known = QTRY(conn->query_int64("SELECT COUNT(*) FROM host_transfer_profiles WHERE id = ?1", p.id));
  // The total is asked for only when the id is new, so a stored profile can be edited at or above
  // the limit. With a limit of 10 and 10 stored, a new id is refused; a limit of 0 refuses every
  // new one.
  if (known == 0 &&
      static_cast<std::uint64_t>(QTRY(conn->query_int64("SELECT COUNT(*) FROM host_transfer_profiles"))) >= limit)
    return false;
  QTRY(write_profile(*conn, p, account_id));
  QTRY(tx.commit());
  return true;
}

}  // namespace quillet::db
