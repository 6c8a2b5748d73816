/*
 * Rewrites the catalog rows of moved assets and keeps one marker row for a transaction id that
 * proves the move landed. A batch is checked in memory, then its groups are applied one after
 * another on one connection inside one transaction, and the marker is written last before the
 * commit. A failing step returns before that commit, so neither rows nor marker stay. The single
 * form is a batch of one group, and the marker functions each lease a connection of their own.
 */
#include "db/repository/assets/relocation_commits.h"

#include <filesystem>
#include <set>

#include "db/repository/assets/logical_identities.h"
#include "db/repository/row_reader.h"
#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::db {

namespace {

// The set holds views into `groups`, which outlives it, so no strings are copied. Folder and key
// are compared as a pair: ("a", "bc") and ("ab", "c") are two destinations, while a second ("a",
// "bc") makes `emplace` report false and ends the check.
Status check_groups(const std::vector<CatalogRelocationGroup>& groups) {
  if (groups.empty()) return fail_code_only(err::relocationBatchEmpty);
  std::set<std::pair<std::string_view, std::string_view>> destinations;
  for (const CatalogRelocationGroup& g : groups) {
    if (g.members.empty()) return fail_code_only(err::relocationGroupEmpty);
    if (!destinations.emplace(g.new_root_folder, g.new_basename_key).second)
      return fail_code_only(err::relocationDuplicateDestination);
  }
  return {};
}

Status commit_group(Connection& conn, const CatalogRelocationGroup& g, const std::string& now) {
  {
    // Rows already at the destination are accepted when they belong to this group, as in a move
    // that changes the file name but keeps root and key. Groups run in list order and see each
    // other's updates: with A to B and B to C in one batch, B to C must come first, or B still
    // looks taken.
    Statement st = QTRY(conn.prepare("SELECT id FROM assets WHERE root_folder = ?1 AND basename_key = ?2"));
    QTRY(st.bind_all(g.new_root_folder, g.new_basename_key));
    for (const std::string& id : QTRY(rows::text_list(st))) {
      bool own = false;
      for (const CatalogRelocationMember& m : g.members) own = own || m.asset_id == id;
      if (!own) return fail_code_only(err::relocationDestinationTaken);
    }
  }
  {
    // The parameter numbers do not follow the SET order, so the `bind_all` below must be kept in
    // step by number: ?8 and ?9 are the old root and key, ?10 and ?11 the new root and parent.
    // Matching the old pair in WHERE makes the update miss a row that has moved meanwhile.
    Statement update = QTRY(conn.prepare(
        "UPDATE assets SET\n"
        "  filename = ?2,\n"
        "  full_path = ?3,\n"
        "  basename_key = ?4,\n"
        "  root_folder = ?10,\n"
        "  parent_folder = ?11,\n"
        "  ims_props_path = ?5,\n"
        "  ims_xmp_path = ?6,\n"
        "  indexed_at_utc = ?7\n"
        "WHERE id = ?1 AND root_folder = ?8 AND basename_key = ?9"));
    Statement props = QTRY(conn.prepare("UPDATE ims_props_documents SET path = ?2 WHERE asset_id = ?1"));
    for (const CatalogRelocationMember& m : g.members) {
      const std::string parent = path_key(std::filesystem::path(m.new_full_path).parent_path());
      update.reset();
      QTRY(update.bind_all(m.asset_id, m.new_file_name, m.new_full_path, g.new_basename_key, m.new_ims_props_path,
                           m.new_ims_xmp_path, now, g.old_root_folder, g.old_basename_key, g.new_root_folder,
                           parent));
      QTRY(update.run());
      // Read straight after the asset update, because the props update below would replace the
      // count.
      if (conn.changes() != 1) return fail_coded(err::relocationSourceChanged, m.asset_id);
      if (m.new_ims_props_path) {
        props.reset();
        QTRY(props.bind_all(m.asset_id, *m.new_ims_props_path));
        QTRY(props.run());
      }
    }
  }
  // The old identity goes before the new one is written. If root and key stay the same, the
  // reverse order would delete the row just stored.
  QTRY(conn.execute("DELETE FROM logical_asset_identities WHERE root_folder = ?1 AND basename_key = ?2",
                    g.old_root_folder, g.old_basename_key));
  return upsert_logical_identity(conn, g.new_root_folder, g.new_basename_key, g.logical_asset_id, now);
}

}  // namespace

Status commit_relocation_batch(Catalog catalog, std::string_view transaction_id,
                               const std::vector<CatalogRelocationGroup>& groups) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(check_groups(groups));
  Transaction tx = QTRY(Transaction::begin(*conn));
  const std::string now = catalog_timestamp(catalog.clock().now());
  for (const CatalogRelocationGroup& g : groups) QTRY(commit_group(*conn, g, now));
  // Running the same transaction id again renews the marker's time instead of failing on the
  // existing row.
  QTRY(conn->execute(
      "INSERT INTO asset_relocation_commits(transaction_id, committed_at_utc)\n"
      "VALUES(?1, ?2)\n"
      "ON CONFLICT(transaction_id) DO UPDATE SET\n"
      "committed_at_utc = excluded.committed_at_utc",
      transaction_id, now));
  return tx.commit();
}

Status commit_single_relocation(Catalog catalog, std::string_view old_root_folder, std::string_view new_root_folder,
                                std::string_view old_basename_key, std::string_view new_basename_key,
                                std::string_view logical_asset_id, std::string_view transaction_id,
                                const std::vector<CatalogRelocationMember>& members) {
  return commit_relocation_batch(
      catalog, transaction_id,
      {CatalogRelocationGroup{std::string(old_root_folder), std::string(new_root_folder),
                              std::string(old_basename_key), std::string(new_basename_key),
                              std::string(logical_asset_id), members}});
}

Result<bool> has_relocation_commit(Catalog catalog, std::string_view transaction_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT 1 FROM asset_relocation_commits WHERE transaction_id = ?1 LIMIT 1"));
  QTRY(st.bind(1, transaction_id));
  return QTRY(st.step());
}

Result<bool> has_any_relocation_commit(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT 1 FROM asset_relocation_commits LIMIT 1"));
  return QTRY(st.step());
}

Status delete_relocation_commit(Catalog catalog, std::string_view transaction_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("DELETE FROM asset_relocation_commits WHERE transaction_id = ?1", transaction_id);
}

Result<std::uint64_t> clear_relocation_commits(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute("DELETE FROM asset_relocation_commits"));
  return static_cast<std::uint64_t>(conn->changes());
}

}  // namespace quillet::db
