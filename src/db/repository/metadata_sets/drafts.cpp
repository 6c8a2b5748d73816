/*
 * Stores pending edits to an asset's metadata sets, one row per asset and set name, with the draft
 * as JSON text. Single and bulk saves share store_each, which gathers the asset types, then opens
 * one transaction and compares each draft with its committed set, so that a draft equal to it
 * leaves no row. take_metadata_set_draft and delete_metadata_set_draft_if_unchanged work as a
 * pair: the first copies the row out, the second deletes it only while it still has that content.
 */
#include "db/repository/metadata_sets/drafts.h"

#include <unordered_map>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/definitions.h"
#include "db/repository/metadata_sets/reads.h"
#include "db/repository/metadata_sets/values.h"
#include "db/repository/row_reader.h"
#include "lib/json/codec.h"
#include "lib/text.h"

namespace quillet::db {

namespace {

constexpr std::string_view kDeleteSetDraft = "DELETE FROM metadata_set_drafts WHERE asset_id = ?1 AND metadata_set = ?2";

// Compares with the committed set on the transaction's connection; deletes the
// row when equal, else writes it. True when written.
Result<bool> put_set_draft(Connection& conn, const models::MetadataSetDraft& draft, models::AssetType asset_type,
                       const models::StockAliasMap& stock_aliases) {
  // The committed set is loaded in the draft's own type, so one comparison of values settles
  // whether there is anything to keep.
  const models::MetadataSetDraft committed =
      QTRY(load_committed_metadata_set(conn, draft.asset_id, draft.metadata_set, asset_type, stock_aliases));
  if (metadata_set_values_equal(draft, committed)) {
    // Needed even though there is nothing to write: an earlier draft of this set may be stored,
    // and it would otherwise outlive the return to the committed values.
    QTRY(conn.execute(kDeleteSetDraft, draft.asset_id, draft.metadata_set));
    return false;
  }
  QTRY(upsert_metadata_set_draft_row(conn, draft));
  return true;
}

// The asset type of each asset of the drafts (read before the transaction: types
// are not what a concurrent commit changes).
Result<std::unordered_map<std::string, models::AssetType>> asset_types(
    Catalog catalog, const std::vector<models::MetadataSetDraft>& drafts) {
  std::unordered_map<std::string, models::AssetType> out;
  for (const models::Asset& a : QTRY(load_assets_by_ids(catalog, rows::asset_ids_of(drafts))))
    out.insert_or_assign(a.id, a.asset_type);
  return out;
}

// All drafts in one immediate transaction; whether the last one was written.
Result<bool> store_each(Catalog catalog, const std::vector<models::MetadataSetDraft>& drafts) {
  const auto types = QTRY(asset_types(catalog, drafts));
  return rows::in_transaction(catalog, TransactionMode::Immediate, [&](Connection& conn) -> Result<bool> {
    // Built once and shared by all drafts, from definitions read on the same connection as the
    // committed sets.
    const models::StockAliasMap aliases = models::build_stock_alias_map(QTRY(get_stock_definitions(conn)));
    bool written = false;
    for (const models::MetadataSetDraft& draft : drafts) {
      auto t = types.find(draft.asset_id);
      // Overwritten on each pass: if the first draft is written and the second equals its
      // committed set, the result is false. The single save passes one draft, so the value is that
      // draft's own; the bulk save ignores it. An asset that was not found counts as Unknown, and
      // its draft is still handled.
      written = QTRY(put_set_draft(conn, draft, t != types.end() ? t->second : models::AssetType::Unknown, aliases));
    }
    return written;
  });
}

}  // namespace

Status upsert_metadata_set_draft_row(Catalog catalog, const models::MetadataSetDraft& draft) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  // Encoding can fail, and doing it first means that the table is not touched in that case.
  const std::string fields = QTRY(json::try_to_json(draft));
  return conn.execute(
      "INSERT INTO metadata_set_drafts(asset_id, metadata_set, fields_json, updated_at_utc) "
      "VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(asset_id, metadata_set) DO UPDATE SET "
      "fields_json = excluded.fields_json,"
      "updated_at_utc = excluded.updated_at_utc",
      draft.asset_id, draft.metadata_set, fields, rfc3339_utc_millis(catalog.clock().now()));
}

Result<bool> store_metadata_set_draft(Catalog catalog, const models::MetadataSetDraft& draft) {
  return store_each(catalog, {draft});
}

Status store_metadata_set_drafts(Catalog catalog, const std::vector<models::MetadataSetDraft>& drafts) {
  if (drafts.empty()) return {};
  QTRY(store_each(catalog, drafts));
  return {};
}

Status delete_metadata_set_drafts(Catalog catalog, const std::vector<std::string>& asset_ids,
                                  std::string_view set_name) {
  // Each id goes to ?1 and set_name to ?2, so drafts of the asset's other sets stay.
  return rows::run_for_each_value(catalog, kDeleteSetDraft, asset_ids, set_name);
}

Status delete_asset_metadata_set_drafts(Catalog catalog, const std::vector<std::string>& asset_ids) {
  return rows::run_for_each_value(catalog, "DELETE FROM metadata_set_drafts WHERE asset_id = ?1", asset_ids);
}

Result<std::optional<TakenMetadataSetDraft>> take_metadata_set_draft(Catalog catalog, std::string_view asset_id,
                                                                     std::string_view set_name) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      "SELECT fields_json, updated_at_utc FROM metadata_set_drafts WHERE asset_id = ?1 AND metadata_set = ?2"));
  QTRY(st.bind_all(asset_id, set_name));
  // Having no draft is a successful empty result, not an error. Nothing is removed here: the row
  // stays in the table until a delete.
  if (!QTRY(st.step())) return std::optional<TakenMetadataSetDraft>();
  return std::optional<TakenMetadataSetDraft>(TakenMetadataSetDraft{
      std::string(asset_id), std::string(set_name), QTRY(rows::text(st, 0)), QTRY(rows::text(st, 1))});
}

Status delete_metadata_set_draft_if_unchanged(Catalog catalog, const TakenMetadataSetDraft& taken) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  // fields_json is compared as stored text, so a save with other fields in the same millisecond is
  // kept although its time stamp is equal. A row that is gone or changed matches nothing, and the
  // call still succeeds.
  return conn.execute(
      "DELETE FROM metadata_set_drafts WHERE asset_id = ?1 AND metadata_set = ?2 AND fields_json = ?3 "
      "AND updated_at_utc = ?4",
      taken.asset_id, taken.metadata_set, taken.fields_json, taken.updated_at_utc);
}

}  // namespace quillet::db
