#pragma once
// The sidecar-to-catalog direction: a validated sidecar document that belongs to
// an asset becomes that asset's committed state (text, common metadata, metadata
// sets, markers, switched type) together with the definitions it carries.
//
// Definitions from a file never touch a built-in status: an entry naming an
// existing system status is skipped, and a file cannot mark a status as system.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repository/assets/sidecar_restore.h"
#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/stock_definition.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"

namespace quillet::sidecars::quillet_sidecar {

struct SidecarRestoreResult {
  std::string asset_id;
  bool restored = true;
  std::vector<std::string> warnings;
};
QUILLET_JSON_RECORD(SidecarRestoreResult);

// The document's metadata sets (the general one skipped) in the native form the
// catalog stores, over the document's own text and common values; the first set
// that fails gives its error.
Result<std::map<std::string, json::Value>> expand_sidecar_metadata_sets(
    std::string_view asset_id, const models::QuilletSidecarDocument& document,
    const std::vector<models::StockDefinition>& stock_definitions);

// "Quillet sidecar cannot be restored onto a different asset UUID" before
// anything is written; definitions are upserted in their own transaction before
// the main one and stay when a later step fails.
Result<SidecarRestoreResult> restore_sidecar_onto_asset(SidecarContext& ctx, std::string_view asset_id,
                                                        const models::QuilletSidecarDocument& document,
                                                        const std::optional<db::ImsRecoveryRecord>& recovery);

// The sidecar beside the asset's file onto the asset; drafts are discarded.
// "Quillet sidecar is missing: <path>", "Quillet sidecar identity conflict:
// sidecar <a> != catalog <b>".
Result<SidecarRestoreResult> restore_quillet_sidecar_for_asset(SidecarContext& ctx, std::string_view asset_id);

// Writes the document under the asset's id beside its file, verifies the read-back
// and restores it. An asset with drafts: "quillet:copyDraftConflict|<id>", no file
// written; a read-back that differs: "quillet:copyVerifyFailed|<sidecar path>".
Result<SidecarRestoreResult> write_and_apply_quillet_sidecar(SidecarContext& ctx, std::string_view asset_id,
                                                             models::QuilletSidecarDocument document);

// write_and_apply_quillet_sidecar in three steps, for a caller that gives many
// assets their sidecars and lets the flushes of the files overlap. begin makes the
// checks the whole makes, with its errors, writes the file under a temporary name
// without flushing it, reads it back and verifies it from there, and restores the
// document. publish (on any thread) flushes the file and renames it into place;
// record then notes the write and keeps the sidecar's state, which so never names a
// file that is not there. When a sidecar is there already, begin does the whole
// write at once, and the other two steps have nothing left to do.
struct StagedSidecarWrite {
  std::string asset_id;
  std::filesystem::path path;  // the sidecar
  std::filesystem::path temp;  // empty once nothing is left to publish
  LoadedQuilletSidecar loaded;  // as read back, under the sidecar's own path
  FileIo* io = nullptr;  // the context's seam the file is staged through; publish goes on with it
};
// `created_temp`: the temporary file to write through, created empty beforehand
// (next_atomic_write_temp_path of the sidecar, sidecar_mode_beside the asset's
// file), for a caller that creates them ahead; empty for a new one. Unless the result's temp is this one, it stays the
// caller's to remove (a failure may have removed it already).
Result<StagedSidecarWrite> begin_write_and_apply_quillet_sidecar(SidecarContext& ctx, std::string_view asset_id,
                                                                 models::QuilletSidecarDocument document,
                                                                 const std::filesystem::path& created_temp = {});
// Errors: "quillet:settingsWrite|<system text>", as the whole write gives them.
Status publish_staged_sidecar(const StagedSidecarWrite& staged);
Status record_staged_sidecar(SidecarContext& ctx, const StagedSidecarWrite& staged);

// The target keeps its identity and takes the source's sidecar content.
Status copy_sidecar_metadata_to_asset(SidecarContext& ctx, std::string_view source_asset_id,
                                      std::string_view target_asset_id);
// copy_sidecar_metadata_to_asset up to the sidecar's publishing (see above).
Result<StagedSidecarWrite> begin_copy_sidecar_metadata_to_asset(SidecarContext& ctx, std::string_view source_asset_id,
                                                                std::string_view target_asset_id,
                                                                const std::filesystem::path& created_temp = {});

}  // namespace quillet::sidecars::quillet_sidecar
