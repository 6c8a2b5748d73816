/*
 * Builds the list of catalogued assets for a set of root folders. `snapshot_in_transaction` opens
 * a transaction in which `read_catalog_snapshot` reads the collection members, the assets and the
 * stored identities, then groups, filters and sorts the records in memory. `load_catalog_view`
 * puts the result through one more filter, `retain_existing_asset_files`, and
 * `load_catalog_records` returns it as it is.
 */
#include "db/repository/assets/catalog_snapshot.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/row_reader.h"
#include "lib/path_keys.h"
#include "models/catalog/asset_files.h"
#include "models/catalog/compound_assets.h"

namespace quillet::db {

using models::Asset;
using models::dedupe_assets_by_path_key;
using models::retain_assets_matching;
using models::retain_existing_asset_files;

namespace {

using IdentityMap = std::unordered_map<std::string, std::string>;  // basename key -> asset id

// An asset in several collections has several rows here; the set keeps its id once.
Result<std::unordered_set<std::string>> read_collection_asset_ids(Connection& conn) {
  Statement st = QTRY(conn.prepare("SELECT asset_id FROM collection_assets"));
  std::unordered_set<std::string> out;
  while (QTRY(st.step())) out.insert(QTRY(rows::text(st, 0)));
  return out;
}

// Where the identity select lists its columns.
namespace identity_by_root_col {
// Must match the column order of the select in `read_identities_by_root`, which reads by position.
enum : int {
  kRootFolder = 0,
  kBasenameKey = 1,
  kAssetId = 2,
};
}  // namespace identity_by_root_col

// The outer key is the root's stored text, unchanged. Should a root and basename key occur twice,
// the row read last wins.
Result<std::unordered_map<std::string, IdentityMap>> read_identities_by_root(Connection& conn) {
  Statement st = QTRY(conn.prepare("SELECT root_folder, basename_key, asset_id FROM logical_asset_identities"));
  std::unordered_map<std::string, IdentityMap> out;
  while (QTRY(st.step())) {
    std::string root = QTRY(rows::text(st, identity_by_root_col::kRootFolder));
    std::string key = QTRY(rows::text(st, identity_by_root_col::kBasenameKey));
    out[std::move(root)].insert_or_assign(std::move(key), QTRY(rows::text(st, identity_by_root_col::kAssetId)));
  }
  return out;
}

// Sorts by lower-cased path through a permutation of small keys, applied in place
// cycle by cycle, so the large records are each moved about once.
void sort_by_lower_path(std::vector<Asset>& assets) {
  // Each path is lower-cased once here, not in every comparison; the number beside it is the
  // record's old position.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) keys.emplace_back(unicode_lower(assets[i].full_path), i);
  // Only the paths are compared, so records whose lower-cased paths are equal keep their incoming
  // order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<bool> placed(assets.size(), false);
  for (std::size_t start = 0; start < assets.size(); ++start) {
    if (placed[start]) continue;
    // Position p receives the record that stood at keys[p].second.
    Asset held = std::move(assets[start]);
    // Follows one cycle of moves. For the paths c, a, b the old positions in sorted order are 1,
    // 2, 0: c is held, a moves to 0, b to 1, and the cycle closes with c at 2.
    std::size_t p = start;
    for (;;) {
      placed[p] = true;
      const std::size_t from = keys[p].second;
      // The record of `start` is in `held`, no longer in its slot, so the cycle must end from
      // there. A record already in its place ends its cycle at once.
      if (from == start) {
        assets[p] = std::move(held);
        break;
      }
      assets[p] = std::move(assets[from]);
      p = from;
    }
  }
}

// Makes four separate selects that have to agree with each other, so the caller must have a
// transaction open.
Result<std::vector<Asset>> read_catalog_snapshot(Connection& conn, const std::vector<std::string>& roots) {
  std::vector<std::string> prefixes;
  for (const std::string& root : roots)
    if (!root.empty()) prefixes.push_back(folder_key(root));

  const std::unordered_set<std::string> collection_ids = QTRY(read_collection_asset_ids(conn));
  // Sized up front: a catalog's rows are large records, and growing the list
  // step by step would move every one of them several times.
  std::vector<Asset> rows_read;
  rows_read.reserve(static_cast<std::size_t>(QTRY(conn.query_int64("SELECT COUNT(*) FROM assets"))));
  {
    Statement st = QTRY(conn.prepare("SELECT * FROM assets"));
    const AssetColumns cols = QTRY(AssetColumns::of(st));
    while (QTRY(st.step())) rows_read.push_back(QTRY(cols.map(st)));
  }
  std::unordered_map<std::string, IdentityMap> identities = QTRY(read_identities_by_root(conn));

  // Grouped within each root (its exact text), with that root's identities.
  std::string last_root;
  // Remembers the last root looked up, so a run of calls for one root needs one map lookup. The
  // test for an empty `last_root` keeps its initial value from passing as a root already looked
  // up. The pointer stays valid because `identities` is not changed after this.
  const IdentityMap* last_identities = nullptr;
  std::vector<Asset> out = dedupe_assets_by_path_key(std::move(rows_read), [&](std::string_view root) {
    if (root != last_root || last_root.empty()) {
      last_root = root;
      auto it = identities.find(last_root);
      last_identities = it == identities.end() ? nullptr : &it->second;
    }
    return last_identities;
  });
  // Filtering follows the grouping, so the grouping sees the rows of every root, and comes before
  // the sort, so dropped records cost no sort key.
  retain_assets_matching(out, prefixes, collection_ids);
  sort_by_lower_path(out);
  return out;
}

Result<std::vector<Asset>> snapshot_in_transaction(Catalog catalog, const std::vector<std::string>& roots) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  std::vector<Asset> out = QTRY(read_catalog_snapshot(*conn, roots));
  QTRY(tx.commit());
  return out;
}

}  // namespace

Result<std::vector<Asset>> load_catalog_view(Catalog catalog, const std::vector<std::string>& roots) {
  std::vector<Asset> out = QTRY(snapshot_in_transaction(catalog, roots));
  // Runs after the snapshot call has returned, so neither the transaction nor the connection is
  // held meanwhile.
  retain_existing_asset_files(out);
  return out;
}

Result<std::vector<Asset>> load_catalog_records(Catalog catalog, const std::vector<std::string>& roots) {
  return snapshot_in_transaction(catalog, roots);
}

}  // namespace quillet::db
