/*
 * Rewrites the stored paths of a renamed folder and keeps the marker rows that accompany such a
 * rename. The rename loads the affected assets into memory, works out each new path in C++, writes
 * the asset, its group's identity and its side-file document, and finally moves rows that still
 * name the old root. A failing step returns through QTRY before the commit, so no partly renamed
 * folder is stored. The marker functions run one statement each and are not called by the rename:
 * the caller places them around it.
 */
#include "db/repository/assets/folder_rename.h"

#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_identities.h"
#include "db/repository/row_reader.h"
#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::db {

using models::Asset;

namespace {

// An asset without a side file keeps an absent path; the prefix is swapped only in a path that
// exists.
Result<std::optional<std::string>> rebase_optional(const std::optional<std::string>& path, std::string_view old_folder,
                                                   std::string_view new_folder) {
  if (!path) return std::optional<std::string>();
  return std::optional<std::string>(QTRY(rebase_path_prefix(*path, old_folder, new_folder)));
}

}  // namespace

namespace {
// Where the rename commit select lists its columns.
namespace rename_commit_col {
// Positions count from 0 and must match the select in list_folder_rename_commits. Swapping the two
// path columns there alone would go unnoticed, since both are text and would still map.
enum : int {
  kTransactionId = 0,
  kOldPath = 1,
  kNewPath = 2,
  kWasRegisteredRoot = 3,
};
}  // namespace rename_commit_col
}  // namespace

Result<FolderRenameCommit> map_folder_rename_commit_row(const Statement& row) {
  FolderRenameCommit c;
  c.transaction_id = QTRY(rows::text(row, rename_commit_col::kTransactionId));
  c.old_path = QTRY(rows::text(row, rename_commit_col::kOldPath));
  c.new_path = QTRY(rows::text(row, rename_commit_col::kNewPath));
  c.was_registered_root = QTRY(rows::flag(row, rename_commit_col::kWasRegisteredRoot));
  return c;
}

Result<std::vector<std::string>> rename_folder_in_catalog(Catalog catalog, std::string_view old_folder,
                                                          std::string_view new_folder, bool is_registered_root) {
  const std::string folder = folder_key(old_folder);
  // An empty key would turn the range below into "/" up to "0", which holds every absolute parent
  // folder, so the rename would take in the whole catalog.
  if (folder.empty()) return fail_coded(err::folderPrefixEmpty, old_folder);

  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));

  // The folder itself, and every folder below it: the texts that begin with
  // "<folder>/" are exactly those from "<folder>/" up to "<folder>0" in byte
  // order ('0' follows '/'), a range the parent-folder index answers and that
  // needs no pattern escaping and folds no case.
  std::vector<Asset> affected;
  {
    Statement st = QTRY(conn->prepare(
        "SELECT * FROM assets WHERE parent_folder = ?1 OR (parent_folder >= ?2 AND parent_folder < ?3) "
        "ORDER BY filename COLLATE NOCASE"));
    QTRY(st.bind_all(folder, folder + "/", folder + "0"));
    // All rows are collected before the first update, because the updates change parent_folder,
    // the very column this select searches by.
    affected = QTRY(collect_asset_rows(st));
  }

  std::vector<std::string> ids;
  ids.reserve(affected.size());
  {
    Statement update_asset = QTRY(conn->prepare(
        "UPDATE assets SET full_path = ?2, parent_folder = ?3, ims_props_path = ?4, ims_xmp_path = ?5, "
        "basename_key = ?6, root_folder = ?7 WHERE id = ?1"));
    Statement move_identity = QTRY(conn->prepare(
        "UPDATE logical_asset_identities SET basename_key = ?3, root_folder = ?4 "
        "WHERE root_folder = ?1 AND basename_key = ?2"));
    Statement update_props = QTRY(conn->prepare("UPDATE ims_props_documents SET path = ?2 WHERE asset_id = ?1"));
    for (const Asset& a : affected) {
      // The old values in `a` stay untouched while the new ones are built beside them: the
      // identity update below still needs the old root and key to find its row.
      const std::string full_path = QTRY(rebase_path_prefix(a.full_path, folder, new_folder));
      const std::string parent = QTRY(rebase_path_prefix(a.parent_folder, folder, new_folder));
      const std::string root = QTRY(rebase_path_prefix(a.root_folder, folder, new_folder));
      const std::optional<std::string> props = QTRY(rebase_optional(a.ims_props_path, folder, new_folder));
      const std::optional<std::string> xmp = QTRY(rebase_optional(a.ims_xmp_path, folder, new_folder));
      // The key is derived afresh from the new full path, so asset row and identity receive the
      // same new text and the group stays joined to its owner.
      const std::string key = basename_key_of_str(full_path);

      update_asset.reset();
      QTRY(update_asset.bind_all(a.id, full_path, parent, props, xmp, key, root));
      QTRY(update_asset.run());
      // The first member of a group moves its identity; an asset without a key
      // belongs to no group and has none to move.
      if (!a.basename_key.empty()) {
        // For two files sharing one root and key, the first pass rewrites the identity row and the
        // second finds nothing under the old pair; an update that matches no row is no error.
        move_identity.reset();
        QTRY(move_identity.bind_all(a.root_folder, a.basename_key, key, root));
        QTRY(move_identity.run());
      }
      // The document row repeats the path held in ims_props_path, so both change together.
      if (props) {
        update_props.reset();
        QTRY(update_props.bind_all(a.id, *props));
        QTRY(update_props.run());
      }
      ids.push_back(a.id);
    }
  }
  // Runs after the loop, so it reaches what the loop left behind: assets stored outside the folder
  // that still name it as root, and identities whose key none of the rewritten assets carried.
  if (is_registered_root) {
    QTRY(conn->execute("UPDATE assets SET root_folder = ?2 WHERE root_folder = ?1", old_folder, new_folder));
    QTRY(conn->execute("UPDATE logical_asset_identities SET root_folder = ?2 WHERE root_folder = ?1", old_folder,
                       new_folder));
  }
  QTRY(tx.commit());
  return ids;
}

Status insert_folder_rename_commit(Catalog catalog, std::string_view transaction_id, std::string_view old_path,
                                   std::string_view new_path, bool was_registered_root) {
  ConnectionLease conn = QTRY(catalog.connect());
  // The creation time comes from the catalog's clock and is not read back by the listing below.
  return conn->execute(
      "INSERT INTO folder_rename_commits(transaction_id, old_path, new_path, was_registered_root, created_at_utc) "
      "VALUES(?1, ?2, ?3, ?4, ?5)",
      transaction_id, old_path, new_path, was_registered_root, catalog_timestamp(catalog.clock().now()));
}

Result<std::vector<FolderRenameCommit>> list_folder_rename_commits(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Without an ORDER BY the markers come in no promised order, so callers must not take the first
  // as the oldest.
  Statement st = QTRY(
      conn->prepare("SELECT transaction_id, old_path, new_path, was_registered_root FROM folder_rename_commits"));
  return rows::collect<FolderRenameCommit>(st, map_folder_rename_commit_row);
}

Status delete_folder_rename_commit(Catalog catalog, std::string_view transaction_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("DELETE FROM folder_rename_commits WHERE transaction_id = ?1", transaction_id);
}

}  // namespace quillet::db
