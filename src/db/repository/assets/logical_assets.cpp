#include "db/repository/assets/logical_assets.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/row_reader.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/text.h"
#include "models/catalog/compound_assets.h"

namespace quillet::db {

using models::Asset;

namespace {

// The groups of `ids` as load_assets_with_members describes them, with the member
// rows selected by `columns` and mapped by `collect` (a statement's rows to records).
template <class Collect>
Result<std::vector<Asset>> load_groups(Catalog catalog, const std::vector<std::string>& ids, std::string_view columns,
                                       Collect collect) {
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

  // The groups in order of first mention, found by key (or by the lone asset's id);
  // member rows go straight to their group. An asset without a basename key is a
  // group of its own and needs no member query.
  struct Group {
    std::vector<Asset> members;
    std::optional<std::string> preferred;  // the id the key's newest identity names
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_of_key, group_of_lone;
  std::vector<std::string> keys, lone_ids;
  for (const std::string& id : ids) {
    auto it = key_of.find(id);
    if (it == key_of.end()) continue;
    const std::string& key = it->second;
    if (key.empty()) {
      if (group_of_lone.try_emplace(id, groups.size()).second) {
        lone_ids.push_back(id);
        groups.emplace_back();
      }
    } else if (group_of_key.try_emplace(key, groups.size()).second) {
      keys.push_back(key);
      groups.emplace_back();
    }
  }

  QTRY(rows::for_each_chunk(lone_ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    Statement st =
        QTRY(rows::prepare_in_list(*conn, fmt::format("SELECT {} FROM assets WHERE id IN (", columns), chunk));
    for (Asset& a : QTRY(collect(st))) {
      if (auto g = group_of_lone.find(a.id); g != group_of_lone.end())
        groups[g->second].members.push_back(std::move(a));
    }
    return {};
  }));

  QTRY(rows::for_each_chunk(keys, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
    {
      Statement st =
          QTRY(rows::prepare_in_list(*conn, fmt::format("SELECT {} FROM assets WHERE basename_key IN (", columns),
                                     chunk, ") ORDER BY filename COLLATE NOCASE"));
      for (Asset& a : QTRY(collect(st))) {
        if (auto g = group_of_key.find(a.basename_key); g != group_of_key.end())
          groups[g->second].members.push_back(std::move(a));
      }
    }
    Statement st = QTRY(rows::prepare_in_list(
        *conn, "SELECT basename_key, asset_id FROM logical_asset_identities WHERE basename_key IN (", chunk,
        ") ORDER BY updated_at_utc DESC"));
    while (QTRY(st.step())) {
      const std::string key = QTRY(rows::text(st, 0));
      std::string asset_id = QTRY(rows::text(st, 1));
      if (auto g = group_of_key.find(key); g != group_of_key.end() && !groups[g->second].preferred)
        groups[g->second].preferred = std::move(asset_id);
    }
    return {};
  }));

  out.reserve(groups.size());
  for (Group& g : groups) {
    if (auto one = pick_primary_member(std::move(g.members), g.preferred)) out.push_back(std::move(*one));
  }
  QTRY(tx.commit());
  return out;
}

}  // namespace

Result<std::vector<Asset>> load_assets_with_members(Catalog catalog, const std::vector<std::string>& ids) {
  return load_groups(catalog, ids, "*", collect_asset_rows);
}

Result<std::vector<Asset>> load_asset_files_with_members(Catalog catalog, const std::vector<std::string>& ids) {
  // The ids go in as one JSON array, which holds UTF-8 only.
  if (ids.empty() || !std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return is_valid_utf8(id); }))
    return load_groups(catalog, ids, kAssetFileColumns, collect_asset_file_rows);
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));

  // Most groups are one file, whose record is made from its own row alone
  // (make_single_member_record, as pick_primary_member makes it): the ids' rows
  // come in one statement, each with whether another file shares its key. Only
  // the ids of groups of several files go through the member and identity reads;
  // their records take the place of the group's first mention.
  Statement st = QTRY(conn->prepare(fmt::format(
      "SELECT f.* FROM json_each(?1) j JOIN (SELECT {}, basename_key <> '' AND EXISTS (SELECT 1 FROM assets o "
      "WHERE o.basename_key = assets.basename_key AND o.rowid <> assets.rowid) FROM assets) f ON f.id = j.value",
      kAssetFileColumns)));
  const int shared_col = static_cast<int>(std::count(kAssetFileColumns.begin(), kAssetFileColumns.end(), ',')) + 1;
  QTRY(st.bind(1, json::to_json(ids)));
  std::vector<Asset> out;
  out.reserve(ids.size());
  std::unordered_set<std::string> single;  // ids of the one-file groups taken
  std::vector<std::string> compound_ids;
  std::vector<std::pair<std::size_t, std::string>> compound_places;  // (place in out, key), by first mention
  std::unordered_set<std::string> compound_keys;
  while (QTRY(st.step())) {
    Result<Asset> row = map_asset_file_row(st);
    if (!row.ok()) return row.take_error();
    Asset& a = *row;
    if (!QTRY(rows::flag(st, shared_col))) {
      if (!single.insert(a.id).second) continue;
      out.push_back(std::move(a));
      make_single_member_record(out.back());
      continue;
    }
    compound_ids.push_back(std::move(a.id));
    if (!compound_keys.insert(a.basename_key).second) continue;
    compound_places.emplace_back(out.size(), std::move(a.basename_key));
    out.emplace_back();
  }
  if (!compound_places.empty()) {
    std::vector<Asset> groups = QTRY(load_groups(*conn, compound_ids, kAssetFileColumns, collect_asset_file_rows));
    // Both in order of first mention; a group that came out empty leaves its place.
    std::vector<bool> filled(out.size(), true);
    auto g = groups.begin();
    for (const auto& [place, key] : compound_places) {
      if (g != groups.end() && g->basename_key == key)
        out[place] = std::move(*g++);
      else
        filled[place] = false;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!filled[i]) continue;
      if (kept != i) out[kept] = std::move(out[i]);
      ++kept;
    }
    out.resize(kept);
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
    if (node.empty()) return fail_code_only(err::assetNotInCatalog);
    out.push_back(std::move(node.mapped()));
  }
  return out;
}

}  // namespace quillet::db
