/*
 * Stores which asset owns each basename key under a root, and answers lookups by root or by key
 * alone. The pair of root and key is unique, so writes go through an upsert that replaces the
 * owner in place. The update time links the functions: both writers set it, and the lookup across
 * roots picks the newest, so renewing it can change which root's owner wins.
 */
#include "db/repository/assets/logical_identities.h"

#include <chrono>

#include "db/repository/row_reader.h"
#include "lib/text.h"

namespace quillet::db {

namespace {

// The update has no condition, so naming the same owner again still makes this root's entry the
// newest.
constexpr std::string_view kUpsert =
    "INSERT INTO logical_asset_identities(root_folder, basename_key, asset_id, updated_at_utc)\n"
    "  VALUES(?1, ?2, ?3, ?4)\n"
    "  ON CONFLICT(root_folder, basename_key) DO UPDATE SET\n"
    "    asset_id = excluded.asset_id,\n"
    "    updated_at_utc = excluded.updated_at_utc";

}  // namespace

Result<std::unordered_map<std::string, std::string>> list_root_logical_identities(Catalog catalog,
                                                                                    std::string_view root_folder) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st =
      QTRY(conn->prepare("SELECT basename_key, asset_id FROM logical_asset_identities WHERE root_folder = ?1"));
  QTRY(st.bind(1, root_folder));
  std::unordered_map<std::string, std::string> out;
  while (QTRY(st.step())) {
    std::string key = QTRY(rows::text(st, 0));
    out.insert_or_assign(std::move(key), QTRY(rows::text(st, 1)));
  }
  return out;
}

Status upsert_logical_identity(Catalog catalog, std::string_view root_folder, std::string_view basename_key,
                               std::string_view asset_id, std::string_view updated_at_utc) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute(kUpsert, root_folder, basename_key, asset_id, updated_at_utc);
}

Status sync_root_logical_identities(Catalog catalog, std::string_view root_folder,
                                    const std::vector<std::pair<std::string, std::string>>& pairs) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  // Reads the root's asset rows as they stand now, so the scan must have written its changes to
  // them first.
  QTRY(conn->execute(
      "DELETE FROM logical_asset_identities WHERE root_folder = ?1\n"
      "  AND basename_key NOT IN (SELECT a.basename_key FROM assets a WHERE a.root_folder = ?1)",
      root_folder));
  // One time is taken for the whole batch, so all owners changed by this sync carry the same
  // stamp.
  const std::string now = catalog_timestamp(catalog.clock().now());
  {
    // The final WHERE skips rows whose owner is the same. Otherwise a routine rescan of one root
    // would outrank a later choice made under another root in find_identity_asset_id.
    Statement st = QTRY(conn->prepare(
        "INSERT INTO logical_asset_identities(root_folder, basename_key, asset_id, updated_at_utc)\n"
        "  VALUES(?1, ?2, ?3, ?4)\n"
        "  ON CONFLICT(root_folder, basename_key) DO UPDATE SET asset_id=excluded.asset_id, "
        "updated_at_utc=excluded.updated_at_utc\n"
        "  WHERE logical_asset_identities.asset_id != excluded.asset_id"));
    for (const auto& [key, asset_id] : pairs) {
      st.reset();
      QTRY(st.bind_all(root_folder, key, asset_id, now));
      QTRY(st.run());
    }
  }
  return tx.commit();
}

Result<std::optional<std::string>> find_identity_asset_id(Catalog catalog, std::string_view basename_key) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Times are compared as stored, so writers must use one format that sorts by time; between equal
  // times the winner is not defined.
  Statement st = QTRY(conn->prepare(
      "SELECT asset_id FROM logical_asset_identities WHERE basename_key = ?1 ORDER BY updated_at_utc DESC LIMIT 1"));
  QTRY(st.bind(1, basename_key));
  // No row gives an empty optional, which callers can tell apart from a failed read.
  if (!QTRY(st.step())) return std::optional<std::string>();
  return std::optional<std::string>(QTRY(rows::text(st, 0)));
}

}  // namespace quillet::db
