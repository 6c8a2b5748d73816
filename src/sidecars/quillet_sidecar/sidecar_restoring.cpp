/*
 * Brings sidecar documents into the catalog, and writes a document to an asset so that its file
 * and its catalog rows agree. Every route ends in one restore step, which checks the asset id,
 * stores the portable definitions, expands the metadata sets and hands the rest to a single
 * repository call. The writing routes first read back what they wrote and compare it with the
 * document. The staged route splits the work into begin, publish and record, to be called in that
 * order: begin restores from a temporary file, publish renames it into place, and record stores
 * the state row.
 */
#include "sidecars/quillet_sidecar/sidecar_restoring.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <unordered_set>
#include <utility>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/sidecar_state.h"
#include "db/repository/definitions.h"
#include "db/repository/metadata/lookups.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/json/record.h"
#include "lib/text.h"
#include "platform/fs.h"
#include "sidecars/quillet_sidecar/metadata_set_projection.h"
#include "sidecars/quillet_sidecar/sidecar_mode.h"

namespace quillet::sidecars::quillet_sidecar {

namespace fs = std::filesystem;
using models::QuilletSidecarDocument;

QUILLET_JSON_RECORD_DEFINE(SidecarRestoreResult,
    field<&Self::asset_id>("assetId"),
    field<&Self::restored>("restored"),
    field<&Self::warnings>("warnings"));

namespace {

// The portable statuses a file may write: never one that names a built-in
// status, and never as built-in.
Result<std::vector<models::StatusDefinition>> portable_statuses_to_store(
    db::CatalogPool& pool, const std::vector<models::StatusDefinition>& statuses) {
  std::vector<models::StatusDefinition> out;
  // Spares the catalog read when the file carries no statuses.
  if (statuses.empty()) return out;
  std::unordered_set<std::string> system_names;
  for (const models::StatusDefinition& existing : QTRY(db::list_status_definitions(pool)))
    if (existing.is_system) system_names.insert(existing.name);
  for (models::StatusDefinition status : statuses) {
    // The name alone decides: a status named like a built-in one is dropped, while one named like
    // a custom status goes on to the upsert.
    if (system_names.count(status.name)) continue;
    status.is_system = false;
    out.push_back(std::move(status));
  }
  return out;
}

}  // namespace

// Turns the sets from their sidecar form into the native form the catalog stores. The first set
// that fails ends the call, so a partial map is never returned.
Result<std::map<std::string, json::Value>> expand_sidecar_metadata_sets(
    std::string_view asset_id, const QuilletSidecarDocument& document,
    const std::vector<models::StockDefinition>& stock_definitions) {
  const models::AssetMetadata metadata{std::string(asset_id), document.metadata.title, document.metadata.description,
                                       document.metadata.keywords};
  // A document without a common part gives the projections empty defaults, not the values the
  // catalog holds for the asset at present.
  const models::CommonMetadata common =
      document.common ? models::catalog_common_of(*document.common) : models::CommonMetadata{};
  std::map<std::string, json::Value> out;
  for (const auto& [name, set_object] : document.metadata_sets) {
    if (trim_unicode_whitespace(name).empty()) continue;
    json::Value native =
        QTRY(native_metadata_set_projection(asset_id, name, set_object, metadata, common, stock_definitions));
    out.emplace(name, std::move(native));
  }
  return out;
}

Result<SidecarRestoreResult> restore_sidecar_onto_asset(SidecarContext& ctx, std::string_view asset_id,
                                                        const QuilletSidecarDocument& document,
                                                        const std::optional<db::ImsRecoveryRecord>& recovery) {
  QTRY(models::validate_sidecar_document(document));
  // The writing routes put the target's id into the document beforehand; without that, a document
  // copied from another asset would be refused here.
  if (document.asset.id != asset_id) return fail("Quillet sidecar cannot be restored onto a different asset UUID");

  const auto statuses = QTRY(portable_statuses_to_store(ctx.pool, document.portable_definitions.statuses));
  // The definitions are stored by calls of their own ahead of the asset's restore, so an error in
  // a later step returns with them already stored.
  if (!statuses.empty()) QTRY(db::upsert_status_definition(ctx.pool, statuses));
  if (!document.portable_definitions.metadata_sets.empty())
    QTRY(db::upsert_metadata_set_definition(ctx.pool, document.portable_definitions.metadata_sets));

  db::SidecarRestore restore;
  restore.metadata = {std::string(asset_id), document.metadata.title, document.metadata.description,
                      document.metadata.keywords};
  const models::CommonMetadata common =
      document.common ? models::catalog_common_of(*document.common) : models::CommonMetadata{};
  // Set only when the document has a common part, which keeps "not carried" distinct from "carried
  // with default values".
  if (document.common) restore.common = common;

  const std::vector<models::StockDefinition> stocks = QTRY(db::get_stock_definitions(ctx.pool));
  restore.metadata_sets = QTRY(expand_sidecar_metadata_sets(asset_id, document, stocks));
  restore.markers = document.markers;
  restore.is_release = document.asset.release_asset;

  // Everything that has to be expanded is ready by now, so a set that cannot be converted fails
  // before the asset's own metadata is touched.
  QTRY(db::restore_asset_from_sidecar(ctx.pool, ctx.keywords_revision, asset_id, restore, recovery));
  return SidecarRestoreResult{std::string(asset_id), true, {}};
}

Result<SidecarRestoreResult> restore_quillet_sidecar_for_asset(SidecarContext& ctx, std::string_view asset_id) {
  std::optional<models::Asset> asset = QTRY(db::load_asset(ctx.pool, asset_id));
  if (!asset) return fail(asset_not_found(asset_id));
  // The path comes from the asset itself, not from its group's owner. If a.quillet holds the id of
  // a.eps, restoring a.jpg finds that file and ends in the identity conflict below.
  const fs::path path = quillet_sidecar_path(*asset);
  if (!platform::path_exists(path)) return fail("Quillet sidecar is missing: " + path_to_text(path));
  LoadedQuilletSidecar loaded = QTRY(load_quillet_sidecar(path));
  if (loaded.document.asset.id != asset->id)
    return fail("Quillet sidecar identity conflict: sidecar " + loaded.document.asset.id + " != catalog " +
                asset->id);
  SidecarRestoreResult result = QTRY(restore_sidecar_onto_asset(ctx, asset->id, loaded.document, std::nullopt));
  // Recorded only after the restore succeeded, with the time and hash of the very load that was
  // restored.
  QTRY(db::upsert_sidecar_state(ctx.pool, asset->id, loaded.sidecar_path, loaded.modified_at_utc,
                                loaded.content_hash));
  return result;
}

namespace {

// The target of a sidecar write, after the checks every write begins with.
Result<models::Asset> sidecar_write_target(SidecarContext& ctx, std::string_view asset_id) {
  // Checked before any file is written: an asset with a draft is refused, so neither its sidecar
  // nor its committed values change beneath the pending edits.
  if (QTRY(db::count_asset_drafts(ctx.pool, asset_id))) return fail_coded(err::copyDraftConflict, asset_id);
  std::optional<models::Asset> asset = QTRY(db::load_asset(ctx.pool, asset_id));
  if (!asset) return fail(asset_not_found(asset_id));
  return std::move(*asset);
}

// The read-back of a written document checked against it, then restored.
Result<SidecarRestoreResult> verify_and_restore(SidecarContext& ctx, const models::Asset& asset,
                                                const fs::path& path, const LoadedQuilletSidecar& back,
                                                const QuilletSidecarDocument& document) {
  // Compares the documents as values, not as file bytes. The asset id is part of the value, so it
  // must be set in the document before the write.
  if (models::quillet_sidecar_document_value(back.document) != models::quillet_sidecar_document_value(document))
    return fail_coded(err::copyVerifyFailed, path_to_text(path));
  return restore_sidecar_onto_asset(ctx, asset.id, back.document, std::nullopt);
}

// The file is written first and the catalog follows from what was read back, so a failed write
// leaves the catalog as it was. When the file already held the same bytes it is not rewritten, but
// the restore and the state row still happen.
Result<SidecarRestoreResult> write_and_apply_in_place(SidecarContext& ctx, const models::Asset& asset,
                                                      const QuilletSidecarDocument& document) {
  const fs::path path = quillet_sidecar_path(asset);
  QTRY(write_quillet_sidecar_file(ctx, asset, document));
  LoadedQuilletSidecar back = QTRY(load_quillet_sidecar(path));
  SidecarRestoreResult result = QTRY(verify_and_restore(ctx, asset, path, back, document));
  QTRY(db::upsert_sidecar_state(ctx.pool, asset.id, back.sidecar_path, back.modified_at_utc, back.content_hash));
  return result;
}

}  // namespace

Result<SidecarRestoreResult> write_and_apply_quillet_sidecar(SidecarContext& ctx, std::string_view asset_id,
                                                             QuilletSidecarDocument document) {
  const models::Asset asset = QTRY(sidecar_write_target(ctx, asset_id));
  // Replaces whatever id the document came with, such as that of the asset it was copied from.
  document.asset.id = asset.id;
  return write_and_apply_in_place(ctx, asset, document);
}

Result<StagedSidecarWrite> begin_write_and_apply_quillet_sidecar(SidecarContext& ctx, std::string_view asset_id,
                                                                 QuilletSidecarDocument document,
                                                                 const fs::path& created_temp) {
  const models::Asset asset = QTRY(sidecar_write_target(ctx, asset_id));
  document.asset.id = asset.id;
  // An empty `temp` is the sign that nothing is left to publish or record. The file seam is
  // borrowed by pointer, so the context's FileIo must outlive the staged value.
  StagedSidecarWrite staged{asset.id, quillet_sidecar_path(asset), {}, {}, &ctx.file_io};
  std::error_code ec;
  // A file already there decides what is written (perhaps nothing): the whole write.
  if (fs::exists(fs::symlink_status(staged.path, ec))) {
    // This route does the restore and the state row itself, so the value returned keeps its empty
    // `temp` and the two later steps do nothing.
    QTRY(write_and_apply_in_place(ctx, asset, document));
    return staged;
  }
  // Checked before the temporary file is filled; the in-place route gets the same check from
  // write_quillet_sidecar_file.
  QTRY(models::validate_sidecar_document(document));
  ctx.stale_temps->clear(ctx.file_io, staged.path);
  ctx.own_writes.note(staged.path);
  staged.temp = created_temp.empty() ? next_atomic_write_temp_path(staged.path) : created_temp;
  // A temporary file made ahead was made with the same bits (sidecar_mode_beside).
  if (auto failed = stage_file_atomic(ctx.file_io, staged.temp, models::serialize_quillet_sidecar_document(document),
                                      sidecar_mode_beside(asset.full_path)))
    return fail(coded_error_io(err::settingsWrite, failed->os_error));
  // The temporary file becomes the sidecar by a rename, which keeps its bytes and
  // its time: what is read back here is what the sidecar will hold.
  Status restored = [&]() -> Status {
    staged.loaded = QTRY(load_quillet_sidecar(staged.temp));
    // The load named the temporary file. The state row must name the final path, so it is put in
    // here.
    staged.loaded.sidecar_path = path_to_text(staged.path);
    QTRY(verify_and_restore(ctx, asset, staged.path, staged.loaded, document));
    return ok_status();
  }();
  // The removal is best effort: its result is ignored so that the caller gets the error that
  // stopped the restore.
  if (!restored) {
    (void)ctx.file_io.remove(staged.temp, Durability::replace);
    return restored.take_error();
  }
  return staged;
}

// Uses only the staged value and its file seam, not the catalog. By this point the catalog already
// holds the document's values.
Status publish_staged_sidecar(const StagedSidecarWrite& staged) {
  if (staged.temp.empty()) return ok_status();
  if (auto failed = publish_staged_file(*staged.io, staged.temp, staged.path))
    return fail(coded_error_io(err::settingsWrite, failed->os_error));
  return ok_status();
}

Status record_staged_sidecar(SidecarContext& ctx, const StagedSidecarWrite& staged) {
  if (staged.temp.empty()) return ok_status();
  // Noted again because the rename came after the note in begin; the watcher's window should count
  // from the later moment.
  ctx.own_writes.note(staged.path);
  // A rename lasts through a power loss only once its folder is flushed. Either the flush is
  // handed to the deferred ones or it is done here, and its failure does not fail the call.
  if (!DeferredFolderFlushes::defer(staged.path.parent_path()))
    (void)ctx.file_io.flush_folder(staged.path.parent_path(), Durability::replace);
  return db::upsert_sidecar_state(ctx.pool, staged.asset_id, staged.loaded.sidecar_path,
                                  staged.loaded.modified_at_utc, staged.loaded.content_hash);
}

Status copy_sidecar_metadata_to_asset(SidecarContext& ctx, std::string_view source_asset_id,
                                      std::string_view target_asset_id) {
  // Everything the target's document carries comes from the source's but its id,
  // which the write puts in from the target's row: the target's own document would
  // only be built to be thrown away.
  QuilletSidecarDocument document = QTRY(build_quillet_sidecar_document(ctx.pool, source_asset_id));
  // Only the target is checked for drafts, inside this write. The source contributes its committed
  // values, and its document is built for exactly the id given, not for its group's owner.
  QTRY(write_and_apply_quillet_sidecar(ctx, target_asset_id, std::move(document)));
  return ok_status();
}

Result<StagedSidecarWrite> begin_copy_sidecar_metadata_to_asset(SidecarContext& ctx, std::string_view source_asset_id,
                                                                std::string_view target_asset_id,
                                                                const fs::path& created_temp) {
  QuilletSidecarDocument document = QTRY(build_quillet_sidecar_document(ctx.pool, source_asset_id));
  // Unless a sidecar was already there, the document is so far only in the temporary file: the
  // caller still has to run publish_staged_sidecar and then record_staged_sidecar.
  return begin_write_and_apply_quillet_sidecar(ctx, target_asset_id, std::move(document), created_temp);
}

}  // namespace quillet::sidecars::quillet_sidecar
