/*
 * Builds the values of a metadata set from up to two rows, a draft and a stored document, laid
 * over the asset's own and common metadata. A draft that reads goes through
 * effective_metadata_set; otherwise the stored document is projected, by committed_set everywhere
 * but in load_sets_by_names. The loaders for a list of ids collect the rows first and hand them to
 * assemble_set_records through two callbacks, so for them the choice between draft and stored set
 * is made in one place. Draft rows all pass through map_metadata_set_draft_row, which keeps
 * unreadable JSON apart from a failed read.
 */
#include "db/repository/metadata_sets/reads.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/definitions.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata_sets/values.h"
#include "db/repository/row_reader.h"
#include "lib/json/codec.h"
#include "lib/text.h"
#include "models/sidecar/ims_projection.h"

namespace quillet::db {

namespace {

// The committed set against the given base values: the stored document (none when
// it is not a JSON object) projected, then the stock defaults.
models::MetadataSetDraft committed_set(const std::optional<std::string>& stored, std::string_view asset_id,
                                       std::string_view set_name, const models::AssetMetadata& base,
                                       const models::CommonMetadata& common, models::AssetType asset_type,
                                       const models::StockAliasMap& stock_aliases) {
  // `set` points into `object`, so both stay in this scope until the defaults are applied. Without
  // a document `set` is null, and the projection and the defaults both run on that null.
  const std::optional<json::Object> object = parse_json_object_text(stored);
  const json::Object* set = object ? &*object : nullptr;
  return apply_stock_set_defaults(
      models::project_ims_props_to_metadata(set, asset_id, set_name, base, common, stock_aliases), set, asset_type);
}

Result<models::AssetType> asset_type_of(Catalog catalog, std::string_view asset_id) {
  // An asset that is not found gives Unknown rather than an error, so a set can still be read for
  // an id without an asset row.
  auto asset = QTRY(load_asset(catalog, asset_id));
  return asset ? asset->asset_type : models::AssetType::Unknown;
}

}  // namespace

namespace {
// Where the metadata set draft selects list their columns.
namespace set_draft_col {
// Each select whose rows go to map_metadata_set_draft_row must list these three columns first, in
// this order; more columns may follow them.
enum : int {
  kAssetId = 0,
  kMetadataSet = 1,
  kFieldsJson = 2,
};
}  // namespace set_draft_col
}  // namespace

Result<MetadataSetDraftRow> map_metadata_set_draft_row(const Statement& row) {
  MetadataSetDraftRow out;
  out.asset_id = QTRY(rows::text(row, set_draft_col::kAssetId));
  out.metadata_set = QTRY(rows::text(row, set_draft_col::kMetadataSet));
  models::StoredMetadataSetDraft stored =
      models::read_stored_metadata_set_draft(QTRY(rows::text(row, set_draft_col::kFieldsJson)));
  if (stored.draft) {
    out.draft = std::move(stored.draft);
    // The row's key wins over any id or set name inside the JSON. Text that names asset "b" in the
    // row of asset "a" comes out as a draft of "a".
    out.draft->asset_id = out.asset_id;
    out.draft->metadata_set = out.metadata_set;
  } else {
    out.error = std::move(stored.error);
  }
  return out;
}

void report_unreadable_metadata_set_draft(const MetadataSetDraftRow& row) {
  std::fprintf(stderr, "%s\n",
               fmt::format("metadata-set draft of asset {} in set \"{}\" does not read ({}); its committed values "
                           "stand",
                           row.asset_id, row.metadata_set, row.error)
                   .c_str());
}

Result<std::optional<std::string>> load_stored_metadata_set(Catalog catalog, std::string_view asset_id,
                                                            std::string_view set_name) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(
      conn->prepare("SELECT json_blob FROM asset_metadata_sets WHERE asset_id = ?1 AND metadata_set = ?2 LIMIT 1"));
  QTRY(st.bind_all(asset_id, set_name));
  if (!QTRY(st.step())) return std::optional<std::string>();
  return std::optional<std::string>(QTRY(rows::text(st, 0)));
}

Result<std::optional<MetadataSetDraftRow>> load_metadata_set_draft(Catalog catalog, std::string_view asset_id,
                                                                   std::string_view set_name) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      "SELECT asset_id, metadata_set, fields_json FROM metadata_set_drafts WHERE asset_id = ?1 AND metadata_set = ?2 "
      "LIMIT 1"));
  QTRY(st.bind_all(asset_id, set_name));
  // No row at all and a row with unreadable text stay distinct: the first is an empty optional,
  // the second a row whose `draft` is empty and whose `error` carries the reason.
  if (!QTRY(st.step())) return std::optional<MetadataSetDraftRow>();
  return std::optional<MetadataSetDraftRow>(QTRY(map_metadata_set_draft_row(st)));
}

Result<models::MetadataSetDraft> load_committed_metadata_set(Catalog catalog, std::string_view asset_id,
                                                             std::string_view set_name, models::AssetType asset_type,
                                                             const models::StockAliasMap& stock_aliases) {
  // All three reads below run on this one leased connection, so they do not each ask the caller's
  // catalog for another.
  ConnectionLease conn = QTRY(catalog.connect());
  const models::AssetMetadata base = QTRY(load_committed_metadata(*conn, asset_id));
  const models::CommonMetadata common = QTRY(load_common_metadata(*conn, asset_id)).value_or(models::CommonMetadata{});
  const std::optional<std::string> stored = QTRY(load_stored_metadata_set(*conn, asset_id, set_name));
  return committed_set(stored, asset_id, set_name, base, common, asset_type, stock_aliases);
}

Result<models::MetadataSetDraft> load_committed_metadata_set(Catalog catalog, std::string_view asset_id,
                                                             std::string_view set_name) {
  const std::vector<models::StockDefinition> stocks = QTRY(get_stock_definitions(catalog));
  const models::AssetType asset_type = QTRY(asset_type_of(catalog, asset_id));
  ConnectionLease conn = QTRY(catalog.connect());
  return load_committed_metadata_set(*conn, asset_id, set_name, asset_type, models::build_stock_alias_map(stocks));
}

Result<models::MetadataSetDraft> load_effective_metadata_set(Catalog catalog, std::string_view asset_id,
                                                             std::string_view set_name) {
  // The base values include the asset's drafts even if the set itself has none, so an auto slot
  // follows a title edit that is not committed yet.
  const models::AssetMetadata base = QTRY(load_metadata_with_draft(catalog, asset_id));
  const models::CommonMetadata common = QTRY(load_common_metadata_with_draft(catalog, asset_id));
  std::optional<MetadataSetDraftRow> row = QTRY(load_metadata_set_draft(catalog, asset_id, set_name));
  // A readable draft ends the read here: the stored document, the stock definitions and the asset
  // type are needed only for the committed form. The stock defaults of committed_set are not
  // applied to a draft.
  if (row && row->draft) return models::effective_metadata_set(std::move(*row->draft), base, common);
  if (row) report_unreadable_metadata_set_draft(*row);
  const std::optional<std::string> stored = QTRY(load_stored_metadata_set(catalog, asset_id, set_name));
  const std::vector<models::StockDefinition> stocks = QTRY(get_stock_definitions(catalog));
  const models::AssetType asset_type = QTRY(asset_type_of(catalog, asset_id));
  return committed_set(stored, asset_id, set_name, base, common, asset_type, models::build_stock_alias_map(stocks));
}

namespace {

// What a set record of the i-th asset is seen against: its metadata in force (null:
// none), its common metadata (null: none) and its type.
struct SetBase {
  // Both pointers are borrowed from the caller's containers, which must stay unchanged while the
  // records are assembled.
  const models::AssetMetadata* metadata;
  const models::CommonMetadata* common;
  models::AssetType type;
};

// The set records over values the caller has loaded: `base_of(i)` gives the
// SetBase of asset_ids[i], `rows_of(i)` its set draft row and stored document
// (each null when there is none).
template <class BaseOf, class RowsOf>
std::vector<models::MetadataSetDraft> assemble_set_records(const std::vector<std::string>& asset_ids,
                                                           std::string_view set_name,
                                                           const models::StockAliasMap& aliases, BaseOf base_of,
                                                           RowsOf rows_of) {
  std::vector<models::MetadataSetDraft> out;
  const models::CommonMetadata no_common;
  out.reserve(asset_ids.size());
  for (std::size_t i = 0; i < asset_ids.size(); ++i) {
    const std::string& id = asset_ids[i];
    const SetBase b = base_of(i);
    // `own` may refer to this local, so it has a name and lives through the whole iteration. It is
    // built from the id, so an asset without metadata still gets a blank base of its own.
    const models::AssetMetadata none = b.metadata ? models::AssetMetadata{} : empty_asset_metadata(id);
    const models::AssetMetadata& own = b.metadata ? *b.metadata : none;
    const models::CommonMetadata& own_common = b.common ? *b.common : no_common;
    const auto [draft, stored] = rows_of(i);
    if (draft) {
      if (draft->draft) {
        // The draft is copied, not moved, because the same id may occur twice in the list and both
        // positions then point at one row. For {"a", "a"} a move would leave the second record
        // with a moved-from draft.
        out.push_back(models::effective_metadata_set(*draft->draft, own, own_common));
        continue;
      }
      // There is no `continue` after the report: the asset falls through to the committed form, as
      // if it had no draft row.
      report_unreadable_metadata_set_draft(*draft);
    }
    out.push_back(committed_set(stored ? std::optional<std::string>(*stored) : std::nullopt, id, set_name, own,
                                own_common, b.type, aliases));
  }
  return out;
}

// The same with the set rows read by id, in lists of ids.
template <class BaseOf>
Result<std::vector<models::MetadataSetDraft>> assemble_metadata_sets(Catalog catalog,
                                                                     const std::vector<std::string>& asset_ids,
                                                                     std::string_view set_name, bool include_drafts,
                                                                     BaseOf base_of) {
  std::unordered_map<std::string, MetadataSetDraftRow> drafts;
  // Without drafts the map stays empty, so each lookup below misses and every record comes from
  // the committed form.
  if (include_drafts) {
    ConnectionLease conn = QTRY(catalog.connect());
    QTRY(rows::for_each_chunk(asset_ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
      Statement st = QTRY(conn->prepare(fmt::format(
          "SELECT asset_id, metadata_set, fields_json FROM metadata_set_drafts WHERE metadata_set = ? AND asset_id "
          "IN ({})",
          rows::placeholders(chunk.size()))));
      QTRY(st.bind(1, set_name));
      // Parameter 1 is the set name, so the ids start at 2: the third id of a chunk has i = 2 and
      // binds to parameter 4.
      for (std::size_t i = 0; i < chunk.size(); ++i) QTRY(st.bind(static_cast<int>(i) + 2, chunk[i]));
      while (QTRY(st.step())) {
        MetadataSetDraftRow row = QTRY(map_metadata_set_draft_row(st));
        std::string id = row.asset_id;
        drafts.insert_or_assign(std::move(id), std::move(row));
      }
      return {};
    }));
  }

  std::unordered_map<std::string, std::string> stored;
  {
    // The braces give this lease back before the stock definitions are read through the catalog,
    // so that the two are not held together.
    ConnectionLease conn = QTRY(catalog.connect());
    QTRY(rows::for_each_chunk(asset_ids, rows::kInListChunk, [&](std::span<const std::string> chunk) -> Status {
      Statement st = QTRY(conn->prepare(fmt::format(
          "SELECT asset_id, json_blob FROM asset_metadata_sets WHERE metadata_set = ? AND asset_id IN ({})",
          rows::placeholders(chunk.size()))));
      QTRY(st.bind(1, set_name));
      for (std::size_t i = 0; i < chunk.size(); ++i) QTRY(st.bind(static_cast<int>(i) + 2, chunk[i]));
      while (QTRY(st.step())) {
        std::string id = QTRY(rows::text(st, 0));
        stored.insert_or_assign(std::move(id), QTRY(rows::text(st, 1)));
      }
      return {};
    }));
  }

  const models::StockAliasMap aliases = models::build_stock_alias_map(QTRY(get_stock_definitions(catalog)));
  return assemble_set_records(asset_ids, set_name, aliases, base_of, [&](std::size_t i) {
    auto d = drafts.find(asset_ids[i]);
    auto s = stored.find(asset_ids[i]);
    return std::pair{d != drafts.end() ? &d->second : nullptr, s != stored.end() ? &s->second : nullptr};
  });
}

// Where the set rows of each id are selected, drafts first.
namespace set_rows_col {
// The order must match the select list in load_effective_metadata_sets_over. The first three
// positions are those of set_draft_col, so the row mapper works on these rows unchanged, and the
// rest count on from 3 up to kStoredJson = 6.
enum : int {
  kDraftAssetId = 0,  // the columns map_metadata_set_draft_row reads
  kIndex = 3,
  kHasDraft,
  kHasStored,
  kStoredJson,
};
}  // namespace set_rows_col

}  // namespace

Result<std::vector<models::MetadataSetDraft>> load_effective_metadata_sets(Catalog catalog,
                                                                           const std::vector<std::string>& asset_ids,
                                                                           std::string_view set_name,
                                                                           bool include_drafts) {
  if (asset_ids.empty()) return std::vector<models::MetadataSetDraft>{};
  std::vector<models::AssetMetadata> metadata =
      include_drafts ? QTRY(load_effective_metadata_many(catalog, asset_ids))
                     : QTRY(load_committed_metadata_many(catalog, asset_ids));
  std::unordered_map<std::string, models::AssetMetadata> base;
  // Values are looked up by id and not by position, so the loaders' order does not matter and an
  // asset they leave out gets a null pointer.
  for (models::AssetMetadata& m : metadata) base.insert_or_assign(m.asset_id, std::move(m));
  const CommonMetadataMap common = include_drafts ? QTRY(load_effective_common_metadata_many(catalog, asset_ids))
                                                  : QTRY(load_common_metadata_many(catalog, asset_ids));
  std::unordered_map<std::string, models::AssetType> types;
  for (const models::Asset& a : QTRY(load_assets_by_ids(catalog, asset_ids)))
    types.insert_or_assign(a.id, a.asset_type);
  return assemble_metadata_sets(catalog, asset_ids, set_name, include_drafts, [&](std::size_t i) {
    const std::string& id = asset_ids[i];
    auto b = base.find(id);
    auto c = common.find(id);
    auto t = types.find(id);
    return SetBase{b != base.end() ? &b->second : nullptr, c != common.end() ? &c->second : nullptr,
                   t != types.end() ? t->second : models::AssetType::Unknown};
  });
}

Result<std::vector<models::MetadataSetDraft>> load_effective_metadata_sets_over(
    Catalog catalog, const std::vector<std::string>& asset_ids, std::string_view set_name,
    const std::vector<EffectiveMetadataRow>& values, const std::vector<models::AssetType>& types,
    const models::StockAliasMap& stock_aliases) {
  if (asset_ids.empty()) return std::vector<models::MetadataSetDraft>{};
  // base_of below indexes both lists by the position of the id, so a shorter list would be read
  // past its end.
  if (values.size() != asset_ids.size() || types.size() != asset_ids.size())
    return fail("metadata set read: values and types must match the asset ids");
  auto base_of = [&](std::size_t i) { return SetBase{&values[i].metadata, &values[i].common, types[i]}; };
  // The ids go in as one JSON array, which holds UTF-8 only.
  if (!std::all_of(asset_ids.begin(), asset_ids.end(), [](const std::string& id) { return is_valid_utf8(id); }))
    return assemble_metadata_sets(catalog, asset_ids, set_name, true, base_of);

  // Both rows of every id in one statement. A draft row that does not map fails
  // the read before a stored row that does not, as when they were read apart.
  std::vector<std::optional<MetadataSetDraftRow>> drafts(asset_ids.size());
  std::vector<std::optional<std::string>> stored(asset_ids.size());
  std::optional<Error> stored_error;
  {
    ConnectionLease conn = QTRY(catalog.connect());
    // json_each gives one row per array element with its zero-based index as `key`, and the left
    // joins keep elements that match nothing. For ["a","b"] where "a" has no rows and "b" only a
    // draft, key 0 comes with the flags 0 and 0, key 1 with 1 and 0. The whole list is one
    // parameter, so no chunks are needed.
    Statement st = QTRY(conn->prepare(
        "SELECT d.asset_id, d.metadata_set, d.fields_json, j.key, d.asset_id IS NOT NULL, s.asset_id IS NOT NULL, "
        "s.json_blob FROM json_each(?1) j "
        "LEFT JOIN metadata_set_drafts d ON d.asset_id = j.value AND d.metadata_set = ?2 "
        "LEFT JOIN asset_metadata_sets s ON s.asset_id = j.value AND s.metadata_set = ?2"));
    QTRY(st.bind_all(json::to_json(asset_ids), set_name));
    while (QTRY(st.step())) {
      using namespace set_rows_col;
      const std::int64_t index = QTRY(rows::int64(st, kIndex));
      if (index < 0 || static_cast<std::size_t>(index) >= asset_ids.size())
        return fail("Unexpected row in metadata set read");
      const auto i = static_cast<std::size_t>(index);
      // The flags test the joined asset_id and not the JSON column, so a row whose JSON is NULL is
      // told apart from no row.
      if (QTRY(rows::flag(st, kHasDraft))) drafts[i] = QTRY(map_metadata_set_draft_row(st));
      if (QTRY(rows::flag(st, kHasStored)) && !stored_error) {
        // A failure is held back instead of returned, and the first one is kept. If index 0 has a
        // bad stored text and index 2 a bad draft row, the loop goes on and the draft error is
        // what the caller gets.
        Result<std::string> text = rows::text(st, kStoredJson);
        if (text.ok())
          stored[i] = std::move(*text);
        else
          stored_error = text.take_error();
      }
    }
  }
  if (stored_error) return std::move(*stored_error);
  return assemble_set_records(asset_ids, set_name, stock_aliases, base_of, [&](std::size_t i) {
    return std::pair{drafts[i] ? &*drafts[i] : nullptr, stored[i] ? &*stored[i] : nullptr};
  });
}

namespace {
// Where the stored set select by set names lists its columns.
namespace stored_set_col {
enum : int {
  kAssetId = 0,
  kMetadataSet = 1,
  kJsonBlob = 2,
};
}  // namespace stored_set_col
}  // namespace

Result<MetadataSetsByName> load_sets_by_names(Catalog catalog, const std::vector<std::string>& set_names,
                                              const CommonMetadataMap& common,
                                              const std::vector<models::StockDefinition>& stocks) {
  MetadataSetsByName out;
  // Done before any query, so a name without rows still maps to an empty entry and a repeated name
  // collapses into one.
  for (const std::string& name : set_names) out.try_emplace(name);
  if (set_names.empty()) return out;

  // common_of hands out a reference to this when an id has no common metadata, so it must live as
  // long as the lambda is used.
  const models::CommonMetadata no_common;
  auto common_of = [&](const std::string& id) -> const models::CommonMetadata& {
    auto it = common.find(id);
    return it != common.end() ? it->second : no_common;
  };

  const models::StockAliasMap aliases = models::build_stock_alias_map(stocks);
  ConnectionLease conn = QTRY(catalog.connect());
  {
    Statement st = QTRY(rows::prepare_in_list(
        *conn, "SELECT asset_id, metadata_set, json_blob FROM asset_metadata_sets WHERE metadata_set IN (", set_names));
    while (QTRY(st.step())) {
      std::string id = QTRY(rows::text(st, stored_set_col::kAssetId));
      std::string name = QTRY(rows::text(st, stored_set_col::kMetadataSet));
      const std::optional<json::Object> object =
          parse_json_object_text(QTRY(rows::text(st, stored_set_col::kJsonBlob)));
      // The stored sets are projected directly, without the stock defaults that committed_set
      // adds, and so no asset types are read.
      models::MetadataSetDraft set = models::project_ims_props_to_metadata(
          object ? &*object : nullptr, id, name, empty_asset_metadata(id), common_of(id), aliases);
      out[name].insert_or_assign(std::move(id), std::move(set));
    }
  }
  // Drafts must be read after the stored sets, because insert_or_assign lets the later record win.
  Statement st = QTRY(rows::prepare_in_list(
      *conn, "SELECT asset_id, metadata_set, fields_json FROM metadata_set_drafts WHERE metadata_set IN (", set_names));
  while (QTRY(st.step())) {
    MetadataSetDraftRow row = QTRY(map_metadata_set_draft_row(st));
    if (!row.draft) {
      // Skipping the row keeps the stored record put in above; an asset with no stored set of that
      // name then has no entry at all.
      report_unreadable_metadata_set_draft(row);
      continue;
    }
    models::MetadataSetDraft set =
        models::effective_metadata_set(std::move(*row.draft), empty_asset_metadata(row.asset_id), common_of(row.asset_id));
    out[row.metadata_set].insert_or_assign(row.asset_id, std::move(set));
  }
  return out;
}

}  // namespace quillet::db
