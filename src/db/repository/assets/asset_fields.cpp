/*
 * Runs narrow statements on `assets`, leasing a connection for each call that reaches the
 * database. The two updates hand their SQL and a binding lambda to `run_batch`, which puts the
 * whole list in one transaction, and the two single-value lookups share `first_text`.
 * `rebase_path_prefix` uses no connection: it works on path text alone and leaves storing the
 * result to its caller.
 */
#include "db/repository/assets/asset_fields.h"

#include <algorithm>
#include <iterator>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/row_reader.h"
#include "lib/errors.h"
#include "lib/path_keys.h"

namespace quillet::db {

namespace {

// No matching row is a success with an absent value; a failure to read column 0 is an error, so
// callers can tell the two apart.
Result<std::optional<std::string>> first_text(Catalog catalog, std::string_view sql, std::string_view arg) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(sql));
  QTRY(st.bind(1, arg));
  if (!QTRY(st.step())) return std::optional<std::string>();
  return std::optional<std::string>(QTRY(rows::text(st, 0)));
}

template <class Update, class Bind>
Status run_batch(Catalog catalog, std::string_view sql, const std::vector<Update>& updates, Bind bind) {
  if (updates.empty()) return {};
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  {
    // The inner block ends the statement's life before the commit.
    Statement st = QTRY(conn->prepare(sql));
    for (const Update& u : updates) {
      // Needed from the second update on: SQLite rejects new bindings on a statement that was
      // stepped and not reset.
      st.reset();
      QTRY(bind(st, u));
      QTRY(st.run());
    }
  }
  return tx.commit();
}

}  // namespace

Status update_asset_size_and_mtime(Catalog catalog, const std::vector<AssetSizeUpdate>& updates) {
  // The parameter numbers follow the bind call, with the id as ?1, although the id comes last in
  // the SQL text.
  return run_batch(catalog, "UPDATE assets SET file_size = ?2, modified_at_utc = ?3 WHERE id = ?1", updates,
                   [](Statement& st, const AssetSizeUpdate& u) {
                     return st.bind_all(u.asset_id, u.file_size, u.modified_at_utc);
                   });
}

Status set_asset_captured_at(Catalog catalog, const std::vector<AssetCapturedAtUpdate>& updates) {
  return run_batch(catalog, "UPDATE assets SET captured_at_utc = ?2 WHERE id = ?1", updates,
                   [](Statement& st, const AssetCapturedAtUpdate& u) {
                     return st.bind_all(u.asset_id, u.captured_at_utc);
                   });
}

Result<std::optional<std::string>> find_root_of_path(Catalog catalog, std::string_view full_path) {
  return first_text(catalog, "SELECT root_folder FROM assets WHERE full_path = ?1 LIMIT 1", full_path);
}

Result<std::optional<std::string>> find_asset_by_imstocker_id(Catalog catalog, std::string_view imstocker_id) {
  return first_text(catalog, "SELECT id FROM assets WHERE imstocker_asset_id = ?1 LIMIT 1", imstocker_id);
}

Result<std::vector<std::string>> list_root_folders(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT DISTINCT root_folder FROM assets"));
  return rows::text_list(st);
}

Result<std::vector<models::Asset>> find_sidecar_assets_by_size(Catalog catalog, std::int64_t file_size,
                                                               models::AssetType type) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      "SELECT a.* FROM assets a WHERE a.file_size = ?1 AND a.asset_type = ?2 "
      "AND EXISTS(SELECT 1 FROM quillet_sidecar_state s WHERE s.asset_id = a.id) ORDER BY a.full_path"));
  QTRY(st.bind_all(file_size, static_cast<std::int64_t>(type)));
  return collect_asset_rows(st);
}

Result<std::string> rebase_path_prefix(std::string_view path, std::string_view old_folder,
                                       std::string_view new_folder) {
  const std::string prefix = folder_key(old_folder);
  if (prefix.empty()) return fail_coded(err::folderPrefixEmpty, old_folder);
  // The length test comes first, so the character after the prefix is read only when there is one.
  // With the prefix "/a/b", "/a/b" and "/a/b/c.jpg" match, while "/a/bc/d.jpg" does not, because a
  // "c" follows the prefix.
  const bool matches = path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
  if (!matches) return std::string(path);
  // The rest is empty or starts with "/", so no separator is added: "/a/b/c.jpg" moved from "/a/b"
  // to "/x" is "/x" plus "/c.jpg".
  std::string out = folder_key(new_folder);
  out.append(path.substr(prefix.size()));
  return out;
}

}  // namespace quillet::db
