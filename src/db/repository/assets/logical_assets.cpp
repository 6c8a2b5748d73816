#include "db/repository/assets/logical_assets.h"

#include <algorithm>
#include <unordered_set>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/row_reader.h"
#include "lib/errors.h"
#include "models/catalog/compound_assets.h"

namespace quillet::db {

using models::Asset;

Result<std::vector<Asset>> load_assets_with_members(Catalog catalog, const std::vector<std::string>& ids) {
  std::vector<Asset> out;
  if (ids.empty()) return out;
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));

  // Only the grouping columns of the assets asked for: a keyed asset's record comes
  // with its group's rows below, so only a lone asset (no key) is read whole.
  std::unordered_map<std::string, std::string> key_of;
  key_of.reserve(ids.size());
  QTRY(rows::for_each_chunk(ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    Statement st = QTRY(rows::prepare_in_list(*conn, "SELECT id, basename_key FROM assets WHERE id IN (", chunk));
    while (QTRY(st.step())) {
      std::string id = QTRY(rows::text(st, 0));
      key_of.insert_or_assign(std::move(id), rows::text(st, 1).value_or(std::string()));
    }
    return {};
  }));

  // The groups in order of first mention. An asset without a basename key is a
  // group of its own and needs no member query.
  struct Group {
    std::string key;      // empty: the lone asset below
    std::string lone_id;  // the lone asset's id
    std::vector<Asset> members;
  };
  std::vector<Group> groups;
  std::unordered_set<std::string> seen_keys, seen_lone;
  std::vector<std::string> keys, lone_ids;
  for (const std::string& id : ids) {
    auto it = key_of.find(id);
    if (it == key_of.end()) continue;
    const std::string& key = it->second;
    if (key.empty()) {
      if (seen_lone.insert(id).second) {
        lone_ids.push_back(id);
        groups.push_back(Group{{}, id, {}});
      }
    } else if (seen_keys.insert(key).second) {
      keys.push_back(key);
      groups.push_back(Group{key, {}, {}});
    }
  }

  std::unordered_map<std::string, Asset> lone_rows;
  QTRY(rows::for_each_chunk(lone_ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    Statement st = QTRY(rows::prepare_in_list(*conn, "SELECT * FROM assets WHERE id IN (", chunk));
    for (Asset& a : QTRY(collect_asset_rows(st))) {
      std::string id = a.id;
      lone_rows.insert_or_assign(std::move(id), std::move(a));
    }
    return {};
  }));

  std::unordered_map<std::string, std::vector<Asset>> members_of;
  std::unordered_map<std::string, std::string> preferred_of;
  members_of.reserve(keys.size());
  QTRY(rows::for_each_chunk(keys, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    {
      Statement st = QTRY(rows::prepare_in_list(*conn, "SELECT * FROM assets WHERE basename_key IN (", chunk,
                                                ") ORDER BY filename COLLATE NOCASE"));
      for (Asset& a : QTRY(collect_asset_rows(st))) {
        std::string key = a.basename_key;
        members_of[std::move(key)].push_back(std::move(a));
      }
    }
    Statement st = QTRY(rows::prepare_in_list(
        *conn, "SELECT basename_key, asset_id FROM logical_asset_identities WHERE basename_key IN (", chunk,
        ") ORDER BY updated_at_utc DESC"));
    while (QTRY(st.step())) {
      std::string key = QTRY(rows::text(st, 0));
      std::string asset_id = QTRY(rows::text(st, 1));
      preferred_of.try_emplace(std::move(key), std::move(asset_id));
    }
    return {};
  }));

  out.reserve(groups.size());
  for (Group& g : groups) {
    std::optional<std::string> preferred;
    if (g.key.empty()) {
      if (auto row = lone_rows.find(g.lone_id); row != lone_rows.end()) g.members.push_back(std::move(row->second));
    } else {
      if (auto m = members_of.find(g.key); m != members_of.end()) g.members = std::move(m->second);
      if (auto p = preferred_of.find(g.key); p != preferred_of.end()) preferred = p->second;
    }
    if (auto one = pick_primary_member(std::move(g.members), preferred)) out.push_back(std::move(*one));
  }
  QTRY(tx.commit());
  return out;
}

Result<std::vector<Asset>> list_assets_by_basename(Catalog catalog, std::string_view basename_key) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT * FROM assets WHERE basename_key = ?1 ORDER BY filename COLLATE NOCASE"));
  QTRY(st.bind(1, basename_key));
  return collect_asset_rows(st);
}

Result<std::vector<Asset>> take_requested_assets(std::unordered_map<std::string, Asset> loaded,
                                                 const std::vector<std::string>& requested_ids) {
  std::vector<Asset> out;
  out.reserve(requested_ids.size());
  for (const std::string& id : requested_ids) {
    auto node = loaded.extract(id);
    if (node.empty()) return fail(coded_error_code_only(err::assetNotInCatalog));
    out.push_back(std::move(node.mapped()));
  }
  return out;
}

}  // namespace quillet::db
