/*
 * Applies metadata, marker and import changes to the catalog and brings the affected sidecar files
 * up to date. The changes follow one path: prepare the input, note the ids in the republish
 * journal, commit, republish, then settle the note with whatever failed. A failed commit ends in
 * settled, while a failed republish ends in republished, so an error can come back although the
 * catalog has already changed. The import path differs in that it fills the catalog in several
 * steps, then writes the sidecar, reads it back and restores it onto the asset.
 */
#include "sidecars/quillet_sidecar/sidecar_catalog_edits.h"

#include <filesystem>

#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_identities.h"
#include "db/repository/assets/sidecar_restore.h"
#include "db/repository/assets/sidecar_state.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/ims_props/ims_props_documents.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/lookups.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "models/sidecar/stock_aliases.h"
#include "sidecars/quillet_sidecar/metadata_set_projection.h"
#include "sidecars/quillet_sidecar/sidecar_restoring.h"

namespace quillet::sidecars::quillet_sidecar {

namespace {

// Turns the release ids in the metadata into assets of this catalog through a lookup by imstocker
// id. Callers run it before noting, so a failed lookup costs no journal write.
Result<models::CommonMetadata> resolved_common(db::CatalogPool& pool, const models::CommonMetadata& common) {
  return models::resolve_release_asset_ids(
      common, [&](std::string_view ims_id) { return db::find_asset_by_imstocker_id(pool, ims_id); });
}

Status republish_one(SidecarContext& ctx, std::string_view asset_id) {
  return republish_quillet_sidecars(ctx, {std::string(asset_id)});
}

// Writes nothing when a change alive on this thread already covers the asset; settling then hands
// a failure to that change.
Result<PendingRepublish> note_one(SidecarContext& ctx, std::string_view asset_id) {
  return PendingRepublish::note(ctx.journal, {std::string(asset_id)});
}

// The outcome of a noted change once its note is taken out, after its one
// transaction failed, which changed nothing. A change that may have committed part
// of itself before failing keeps its note instead.
template <class T>
T settled(PendingRepublish& pending, T outcome) {
  (void)pending.settle();
  // The result of settle is dropped so that the caller sees why the transaction failed, not a
  // journal error that followed it.
  return outcome;
}

// The same after its republish: what did not republish stays noted, for the next
// start to try again (a journal that cannot be rewritten keeps the rest for it too).
Status republished(PendingRepublish& pending, std::string_view asset_id, Status outcome) {
  (void)pending.settle(outcome ? std::vector<std::string>{} : std::vector<std::string>{std::string(asset_id)});
  // The caller gets the republish's own result; whether the journal could be rewritten does not
  // alter it.
  return outcome;
}

SidecarPublishOutcomes republished(PendingRepublish& pending, SidecarPublishOutcomes outcomes) {
  std::vector<std::string> unpublished;
  // Only entries that carry an error stay noted. For a without an error and b with one, the note
  // shrinks to b.
  for (const auto& [id, error] : outcomes)
    if (error) unpublished.push_back(id);
  (void)pending.settle(std::move(unpublished));
  return outcomes;
}

}  // namespace

Status save_common_metadata_and_publish(SidecarContext& ctx, std::string_view asset_id,
                                        const models::CommonMetadata& common,
                                        const db::StampedCommonMetadataDraft* committed_draft,
                                        db::PendingCommonDraft pending) {
  // Resolved before the note, so a failure here returns with both the journal and the asset's
  // metadata untouched.
  const models::CommonMetadata resolved = QTRY(resolved_common(ctx.pool, common));
  PendingRepublish noted = QTRY(note_one(ctx, asset_id));
  if (Status committed = db::commit_common_metadata(ctx.pool, asset_id, resolved, committed_draft, pending); !committed)
    return settled(noted, std::move(committed));
  noted.committed();
  // The republish is an argument, so it has finished before republished settles the note. Settling
  // earlier would leave a stop during the publish with nothing to recover from.
  return republished(noted, asset_id, republish_one(ctx, asset_id));
}

Status save_common_metadata_with_switched_type(SidecarContext& ctx, std::string_view asset_id,
                                               const models::CommonMetadata& common, bool release_asset,
                                               db::PendingCommonDraft pending) {
  const models::CommonMetadata resolved = QTRY(resolved_common(ctx.pool, common));
  PendingRepublish noted = QTRY(note_one(ctx, asset_id));
  // First of two separate commits. If it fails nothing has changed and the note can go.
  if (Status switched = db::set_imstocker_switched_type(ctx.pool, asset_id, release_asset); !switched)
    return settled(noted, std::move(switched));
  // Returns without settling: the switched type is already committed, so the note has to stay for
  // the sidecar to catch up with it.
  QTRY(db::commit_common_metadata(ctx.pool, asset_id, resolved, nullptr, pending));
  noted.committed();
  return republished(noted, asset_id, republish_one(ctx, asset_id));
}

Status record_marker_and_republish_sidecar(SidecarContext& ctx, std::string_view asset_id,
                                           std::string_view marker_name,
                                           const std::vector<models::MarkerEntry>& entries,
                                           const std::optional<std::string>& at) {
  // Noted before the marker is recorded, so there is no moment when the catalog holds the marker
  // and nothing remembers the stale sidecar.
  PendingRepublish noted = QTRY(note_one(ctx, asset_id));
  if (Status recorded = db::record_asset_marker(ctx.pool, asset_id, marker_name, entries, at); !recorded)
    return settled(noted, std::move(recorded));
  noted.committed();
  return republished(noted, asset_id, republish_one(ctx, asset_id));
}

Result<SidecarPublishOutcomes> add_status_marker(SidecarContext& ctx, const std::vector<std::string>& asset_ids,
                                                 std::string_view marker_name, const std::optional<std::string>& at) {
  std::vector<std::pair<std::string, std::vector<models::MarkerEntry>>> targets;
  // The inner braces make one default entry for each id, not an empty list, so every asset gets a
  // single marker entry without details.
  for (const std::string& id : asset_ids) targets.emplace_back(id, std::vector<models::MarkerEntry>{{}});
  return add_status_marker(ctx, targets, asset_ids, marker_name, at);
}

// `targets` drives the commit while `asset_ids` drives the note and the republish, so both must
// name the same assets. One found only in `targets` would be marked without its sidecar being
// noted or rewritten.
Result<SidecarPublishOutcomes> add_status_marker(
    SidecarContext& ctx, const std::vector<std::pair<std::string, std::vector<models::MarkerEntry>>>& targets,
    const std::vector<std::string>& asset_ids, std::string_view marker_name, const std::optional<std::string>& at) {
  // One journal write for the whole batch, before its one commit.
  PendingRepublish noted = QTRY(PendingRepublish::note(ctx.journal, asset_ids));
  if (Status added = db::add_marker_to_assets(ctx.pool, targets, marker_name, at); !added)
    return settled(noted, std::move(added)).take_error();
  noted.committed();
  return republished(noted, republish_sidecars_with_states(ctx, asset_ids));
}

Result<SidecarPublishOutcomes> remove_status_marker(SidecarContext& ctx, const std::vector<std::string>& asset_ids,
                                                    std::string_view marker_name,
                                                    const std::vector<std::optional<std::string>>& subjects) {
  // Notes all the ids given, because which of them carry the marker is known only after the
  // removal.
  PendingRepublish noted = QTRY(PendingRepublish::note(ctx.journal, asset_ids));
  Result<std::vector<std::string>> changed = db::remove_marker_from_assets(ctx.pool, asset_ids, marker_name, subjects);
  if (!changed) return settled(noted, std::move(changed)).take_error();
  noted.committed();
  // Only the assets that changed are republished, yet settling clears the whole note. With a, b
  // and c noted and only b changed, b is published and all three are taken out unless b fails.
  return republished(noted, republish_sidecars_with_states(ctx, *changed));
}

// Publishes the files one by one, then records their states in a single call. It touches no
// journal itself: callers hold the note and settle it from the outcomes, which come back in the
// order of `asset_ids`.
SidecarPublishOutcomes republish_sidecars_with_states(SidecarContext& ctx, const std::vector<std::string>& asset_ids) {
  SidecarPublishOutcomes outcomes;
  std::vector<std::pair<std::string, db::SidecarState>> states;
  for (const std::string& id : asset_ids) {
    Result<PublishedQuilletSidecar> published = publish_quillet_sidecar(ctx, id);
    if (!published) {
      // One failed asset does not stop the rest; it gets an outcome but no state to record.
      outcomes.emplace_back(id, std::move(published).error());
      continue;
    }
    states.emplace_back(published->asset_id, db::SidecarState{published->sidecar_path, published->modified_at_utc,
                                                              published->content_hash});
    outcomes.emplace_back(id, std::nullopt);
  }
  Status recorded = db::upsert_sidecar_states(ctx.pool, states);
  // A file whose state was not recorded counts as failed too, so it stays noted. Errors from the
  // publish itself are kept, as only the empty ones are filled in.
  if (!recorded)
    for (auto& [id, error] : outcomes)
      if (!error) error = recorded.error();
  return outcomes;
}

Status commit_native_metadata_set_projection(SidecarContext& ctx, std::string_view asset_id,
                                             std::string_view set_name, const models::AssetMetadata& metadata,
                                             const models::CommonMetadata& common,
                                             const models::MetadataSetDraft& projection,
                                             const std::vector<models::StockDefinition>& stock_definitions,
                                             const db::TakenMetadataSetDraft* committed_draft) {
  // A name made only of whitespace is refused here, before any journal or catalog write.
  if (trim_unicode_whitespace(set_name).empty()) return fail("Native metadata set name cannot be empty");
  // Composed before the note, so a projection that cannot be built leaves nothing to settle.
  const json::Value native = QTRY(compose_native_set_object(set_name, metadata, common, projection,
                                                            stock_definitions,
                                                            "Native metadata set projection was not produced"));
  PendingRepublish noted = QTRY(note_one(ctx, asset_id));
  if (Status committed = db::commit_metadata_set_value(ctx.pool, asset_id, set_name, native, committed_draft);
      !committed)
    return settled(noted, std::move(committed));
  noted.committed();
  return republished(noted, asset_id, republish_one(ctx, asset_id));
}

// Commits in several steps with no rollback across them: when a later one fails, the earlier ones
// stand. A caller therefore has to keep its note on an error from here.
Status store_parsed_ims_props(SidecarContext& ctx, std::string_view asset_id,
                              const models::ImsPropsDocument& document) {
  // Any draft on the asset, even one, refuses the import before the first write.
  if (QTRY(db::count_asset_drafts(ctx.pool, asset_id)))
    return fail_code_only(err::imsRecoveryDraftConflict);
  if (std::optional<models::AssetMetadata> general = models::ims_props_general_metadata(document, asset_id))
    QTRY(db::commit_file_metadata(ctx.pool, ctx.keywords_revision, {*general}, {}));
  QTRY(db::store_ims_props_document(ctx.pool, asset_id, document));
  // The capture time is set only when the document has one, so an import without a date leaves the
  // catalog's value alone.
  if (document.common_metadata && document.common_metadata->date_taken)
    QTRY(db::set_asset_captured_at(ctx.pool, {{std::string(asset_id), document.common_metadata->date_taken}}));
  return ok_status();
}

// Makes no note of its own; import_ims_props_and_publish holds one around it. The order matters:
// the sidecar has to be on disk and readable before the imported data is cleared from the catalog.
Status publish_sidecar_from_ims_props(SidecarContext& ctx, std::string_view asset_id) {
  std::optional<models::Asset> asset = QTRY(db::load_asset(ctx.pool, asset_id));
  if (!asset) return fail(asset_not_found(asset_id));
  // Loaded ahead of the clearing below and used only in the last step.
  const std::optional<models::ImsPropsInfo> info = QTRY(db::load_ims_props_info(ctx.pool, asset_id));
  const std::filesystem::path path = quillet_sidecar_path(*asset);
  const models::QuilletSidecarDocument doc = QTRY(build_quillet_sidecar_document(ctx.pool, asset->id));
  QTRY(write_quillet_sidecar_file(ctx, *asset, doc));
  // The steps below use this copy read from disk rather than `doc`, so the catalog ends up
  // matching what the file really says.
  LoadedQuilletSidecar back = QTRY(load_quillet_sidecar(path));
  if (back.document.asset.id != asset->id) return fail("Published Quillet sidecar failed identity verification");
  // Comes after the write, the reload and the identity check, so a failure in any of them leaves
  // the imported data in the catalog.
  QTRY(db::clear_ims_props_data(ctx.pool, asset->id));
  QTRY(restore_sidecar_onto_asset(ctx, asset->id, back.document, std::nullopt));
  // Path, time and hash all come from the reloaded file, so the recorded state describes the same
  // bytes that were restored.
  QTRY(db::upsert_sidecar_state(ctx.pool, asset->id, back.sidecar_path, back.modified_at_utc, back.content_hash));
  // Recorded last, once the restore and the state have succeeded, and skipped when the asset had
  // no such info.
  if (info) QTRY(db::upsert_legacy_ims_import(ctx.pool, asset->id, info->path, info->content_hash,
                                                 catalog_timestamp(ctx.pool.clock().now())));
  return ok_status();
}

Status import_ims_props_and_publish(SidecarContext& ctx, std::string_view asset_id,
                                    const models::ImsPropsDocument& document) {
  // The store commits in several steps: a stop before the sidecar is written
  // leaves it to the next start.
  PendingRepublish noted = QTRY(note_one(ctx, asset_id));
  // An error returns without settling, because some of the steps may have committed. The entry
  // then stays in the journal, or the id passes to the change that covers this one.
  QTRY(store_parsed_ims_props(ctx, asset_id, document));
  noted.committed();
  // A failure while publishing keeps the id noted and is returned, although the import is already
  // stored.
  return republished(noted, asset_id, publish_sidecar_from_ims_props(ctx, asset_id));
}

}  // namespace quillet::sidecars::quillet_sidecar
