/*
 * Puts sidecar content into the catalog tables, with one transaction for each call. A restore
 * replaces the asset's rows table by table, then derives the summary columns in `assets` from the
 * same input, so rows and summaries agree at the commit. The two commit functions write one kind
 * of metadata and then deal with the matching draft in the same transaction. A step that fails
 * returns before the commit, which leaves the earlier state in place.
 */
#include "db/repository/assets/sidecar_restore.h"

#include "db/repository/assets/logical_identities.h"
#include "db/repository/assets/sidecar_state.h"
#include "db/repository/common_metadata.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/metadata_sets/values.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/text.h"

namespace quillet::db {

namespace {

// Opens no transaction itself: the caller must hold one, since the asset passes through
// half-replaced states between these statements.
Status restore_rows(Connection& conn, CommittedKeywordsRevision& revision, std::string_view asset_id,
                    const SidecarRestore& r, const std::optional<ImsRecoveryRecord>& recovery) {
  if (recovery) {
    // The three counts are added up, so one draft in one table (0 + 1 + 0) is enough to refuse.
    // Without a recovery record nothing is counted, and the drafts are simply deleted further
    // down.
    const std::int64_t drafts = QTRY(conn.query_int64(
        "SELECT (SELECT COUNT(*) FROM metadata_drafts WHERE asset_id=?1) + (SELECT COUNT(*) FROM "
        "common_metadata_drafts WHERE asset_id=?1) + (SELECT COUNT(*) FROM metadata_set_drafts WHERE asset_id=?1)",
        asset_id));
    if (drafts > 0) return fail_code_only(err::imsRecoveryDraftConflict);
  }

  // Works on a copy, since the restore is const and the id it carries must give way to the asset
  // asked for.
  models::AssetMetadata metadata = r.metadata;
  metadata.asset_id = std::string(asset_id);
  QTRY(write_committed_metadata(conn, metadata, revision));

  // Deleting first matters when the restore has no common metadata: an upsert that is skipped
  // would leave the old row standing.
  QTRY(conn.execute("DELETE FROM asset_common_metadata WHERE asset_id = ?1", asset_id));
  if (r.common) QTRY(upsert_common_metadata_row(conn, asset_id, *r.common));

  // Sets that the sidecar no longer names must vanish. If the asset holds "a" and "b" and the
  // restore only "b", upserting alone would keep "a".
  QTRY(conn.execute("DELETE FROM asset_metadata_sets WHERE asset_id = ?1", asset_id));
  std::vector<std::string> set_names;
  {
    Statement insert = QTRY(conn.prepare(
        "INSERT INTO asset_metadata_sets(asset_id, metadata_set, json_blob, source) VALUES(?1, ?2, ?3, 'quillet')"));
    for (const auto& [name, value] : r.metadata_sets) {
      const std::string blob = QTRY(stored_metadata_set_text(!name.empty(), value));
      insert.reset();
      QTRY(insert.bind_all(asset_id, name, blob));
      QTRY(insert.run());
      set_names.push_back(name);
    }
  }

  // Every marker is converted before the first is written, so a marker that cannot be converted
  // stops the restore ahead of the marker write.
  std::vector<MarkerRow> marker_rows;
  marker_rows.reserve(r.markers.size());
  for (const models::QuilletSidecarMarker& m : r.markers) marker_rows.push_back(QTRY(marker_row_of(m)));
  QTRY(write_marker_rows(conn, asset_id, marker_rows));

  for (std::string_view table : {"metadata_drafts", "common_metadata_drafts", "metadata_set_drafts"})
    QTRY(conn.execute(std::string("DELETE FROM ").append(table).append(" WHERE asset_id = ?1"), asset_id));

  Result<std::string> names_text = json::try_to_json(set_names);
  // A restore that is not a release binds NULL and so clears an earlier 'release'. The marker
  // count comes from the list whose rows were just written.
  QTRY(conn.execute(
      "UPDATE assets SET imstocker_switched_type = ?2, ims_marker_count = ?3, ims_metadata_sets_json = ?4 WHERE id = ?1",
      asset_id, r.is_release ? std::optional<std::string>("release") : std::nullopt,
      static_cast<std::int64_t>(r.markers.size()), names_text.ok() ? *names_text : std::string("[]")));

  if (recovery) {
    QTRY(conn.execute("DELETE FROM ims_props_documents WHERE asset_id=?1", asset_id));
    QTRY(conn.execute(
        "UPDATE assets SET ims_props_path=NULL, imstocker_asset_id=NULL, ims_props_modified_at_utc=NULL, "
        "ims_props_hash=NULL, ims_props_updated_at=NULL, ims_external_conflict=0, ims_external_changed_at=NULL "
        "WHERE id=?1",
        asset_id));
    // Two different hashes are stored here: the one of the imported document goes into the import
    // record, the one of the rebuilt sidecar into the sidecar state. Swapping them would make
    // later comparisons with either file fail.
    QTRY(upsert_legacy_ims_import(conn, asset_id, recovery->document.path, recovery->document.content_hash,
                                  catalog_timestamp(conn.clock().now())));
    QTRY(upsert_sidecar_state(conn, asset_id, recovery->sidecar_path, recovery->modified_at_utc,
                              recovery->content_hash));
  }
  return {};
}

}  // namespace

Status restore_asset_from_sidecar(Catalog catalog, CommittedKeywordsRevision& revision, std::string_view asset_id,
                                  const SidecarRestore& restore, const std::optional<ImsRecoveryRecord>& recovery) {
  ConnectionLease conn = QTRY(catalog.connect());
  // With a recovery record the draft check and the writes share the write lock,
  // so no draft can be stored for the asset between them.
  Transaction tx =
      QTRY(Transaction::begin(*conn, recovery ? TransactionMode::Immediate : TransactionMode::Deferred));
  QTRY(restore_rows(*conn, revision, asset_id, restore, recovery));
  return tx.commit();
}

Status commit_metadata_set_value(Catalog catalog, std::string_view asset_id, std::string_view set_name,
                                 const json::Value& value, const TakenMetadataSetDraft* committed_draft) {
  const std::string blob = QTRY(stored_metadata_set_text(!set_name.empty(), value));
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  QTRY(conn->execute(
      "INSERT INTO asset_metadata_sets(asset_id, metadata_set, json_blob, source)\n"
      "VALUES(?1, ?2, ?3, 'quillet')\n"
      "ON CONFLICT(asset_id, metadata_set) DO UPDATE SET\n"
      "json_blob = excluded.json_blob,\n"
      "source = 'quillet'",
      asset_id, set_name, blob));
  // The conditional delete protects an edit saved after the draft was taken: that newer draft
  // stays. Without a taken draft, whatever is stored for this set goes, and drafts of other sets
  // are not touched.
  if (committed_draft)
    QTRY(delete_metadata_set_draft_if_unchanged(*conn, *committed_draft));
  else
    QTRY(conn->execute("DELETE FROM metadata_set_drafts WHERE asset_id = ?1 AND metadata_set = ?2", asset_id,
                       set_name));
  return tx.commit();
}

Status commit_common_metadata(Catalog catalog, std::string_view asset_id, const models::CommonMetadata& common,
                              const StampedCommonMetadataDraft* committed_draft, PendingCommonDraft pending) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Immediate mode takes SQLite's write lock at the start, so no other connection can write
  // between the row replacement and the draft's removal.
  Transaction tx = QTRY(Transaction::begin(*conn, TransactionMode::Immediate));
  QTRY(conn->execute("DELETE FROM asset_common_metadata WHERE asset_id = ?1", asset_id));
  QTRY(upsert_common_metadata_row(*conn, asset_id, common));
  // `pending` is tested first, so with `keep` a given `committed_draft` has no effect.
  if (pending == PendingCommonDraft::drop) {
    if (committed_draft)
      QTRY(delete_common_metadata_draft_if_unchanged(*conn, *committed_draft));
    else
      QTRY(conn->execute("DELETE FROM common_metadata_drafts WHERE asset_id = ?1", asset_id));
  }
  return tx.commit();
}

}  // namespace quillet::db
