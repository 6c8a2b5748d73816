#include "db/repository/assets/logical_assets.h"

#include <algorithm>
#include <unordered_set>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/row_reader.h"
#include "lib/errors.h"
#include "models/catalog/compound_assets.h"

namespace quillet::db {

using models::Asset;

namespace {

constexpr std::size_t kInChunk = 400;

std::string in_list_sql(std::string_view head, std::size_t count, std::string_view tail) {
  std::string sql(head);
  for (std::size_t i = 0; i < count; ++i) sql += i ? ",?" : "?";
  sql += tail;
  return sql;
}

Status bind_chunk(Statement& st, const std::vector<std::string>& values, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) QTRY(st.bind(static_cast<int>(i - begin + 1), values[i]));
  return {};
}

}  // namespace

Result<std::vector<Asset>> load_assets_with_members(CatalogPool& pool, const std::vector<std::string>& ids) {
  std::vector<Asset> out;
  if (ids.empty()) return out;
  PooledConnection conn = QTRY(pool.borrow());
  Transaction tx = QTRY(Transaction::begin(*conn));

  std::unordered_map<std::string, Asset> by_id;
  for (std::size_t begin = 0; begin < ids.size(); begin += kInChunk) {
    const std::size_t end = std::min(ids.size(), begin + kInChunk);
    Statement st = QTRY(conn->prepare(in_list_sql("SELECT * FROM assets WHERE id IN (", end - begin, ")")));
    QTRY(bind_chunk(st, ids, begin, end));
    for (Asset& a : QTRY(collect_asset_rows(st))) {
      std::string id = a.id;
      by_id.insert_or_assign(std::move(id), std::move(a));
    }
  }

  // The groups in order of first mention. An asset without a basename key is a
  // group of its own and needs no member query.
  struct Group {
    std::string key;  // empty: the lone asset below
    std::vector<Asset> members;
  };
  std::vector<Group> groups;
  std::unordered_set<std::string> seen_keys, seen_lone;
  std::vector<std::string> keys;
  for (const std::string& id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    const Asset& a = it->second;
    if (a.basename_key.empty()) {
      if (seen_lone.insert(a.id).second) groups.push_back(Group{{}, {a}});
    } else if (seen_keys.insert(a.basename_key).second) {
      keys.push_back(a.basename_key);
      groups.push_back(Group{a.basename_key, {}});
    }
  }

  std::unordered_map<std::string, std::vector<Asset>> members_of;
  std::unordered_map<std::string, std::string> preferred_of;
  for (std::size_t begin = 0; begin < keys.size(); begin += kInChunk) {
    const std::size_t end = std::min(keys.size(), begin + kInChunk);
    {
      Statement st = QTRY(conn->prepare(in_list_sql("SELECT * FROM assets WHERE basename_key IN (", end - begin,
                                                    ") ORDER BY filename COLLATE NOCASE")));
      QTRY(bind_chunk(st, keys, begin, end));
      for (Asset& a : QTRY(collect_asset_rows(st))) {
        std::string key = a.basename_key;
        members_of[std::move(key)].push_back(std::move(a));
      }
    }
    Statement st = QTRY(conn->prepare(in_list_sql("SELECT basename_key, asset_id FROM logical_asset_identities "
                                                  "WHERE basename_key IN (",
                                                  end - begin, ") ORDER BY updated_at_utc DESC")));
    QTRY(bind_chunk(st, keys, begin, end));
    while (QTRY(st.step())) {
      std::string key = QTRY(rows::text(st, 0));
      std::string asset_id = QTRY(rows::text(st, 1));
      preferred_of.try_emplace(std::move(key), std::move(asset_id));
    }
  }

  for (Group& g : groups) {
    std::optional<std::string> preferred;
    if (!g.key.empty()) {
      if (auto m = members_of.find(g.key); m != members_of.end()) g.members = std::move(m->second);
      if (auto p = preferred_of.find(g.key); p != preferred_of.end()) preferred = p->second;
    }
    if (auto one = pick_primary_member(std::move(g.members), preferred)) out.push_back(std::move(*one));
  }
  QTRY(tx.commit());
  return out;
}

Result<std::vector<Asset>> list_assets_by_basename(CatalogPool& pool, std::string_view basename_key) {
  PooledConnection conn = QTRY(pool.borrow());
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
