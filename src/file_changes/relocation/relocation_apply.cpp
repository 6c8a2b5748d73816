/*
 * Moves the files of one asset, or of many assets as one batch, and makes the catalog rows follow.
 * Both entry points write a journal before any file moves, work out the new rows in memory, stage
 * the moves, commit the rows, then remove the journal and the commit record. That record, kept in
 * the catalog under the journal's transaction id, decides after a failed commit whether the change
 * stands or the files go back. Callers must already hold a FileMutation, so no other change runs
 * in between.
 */
#include "file_changes/relocation/relocation_apply.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/assets/logical_identities.h"
#include "db/repository/assets/relocation_commits.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "models/catalog/compound_assets.h"
#include "file_changes/relocation_recovery/relocation_journal.h"
#include "file_changes/relocation_recovery/relocation_recovery.h"

namespace quillet::file_changes::relocation {

QUILLET_JSON_RECORD_DEFINE(RelocateAssetsResult,
    field<&Self::assets>("assets"),
    field<&Self::moved_files, json::Usize>("movedFiles"));

QUILLET_JSON_RECORD_DEFINE(RelocateAssetResult,
    field<&Self::asset>("asset"),
    field<&Self::moved_files, json::Usize>("movedFiles"));

namespace fs = std::filesystem;

namespace {

// The members as the catalog will hold them after the move, and their rows.
struct Projection {
  std::vector<models::Asset> members;
  std::vector<db::CatalogRelocationMember> rows;
  std::string new_basename_key;
};

// Works on copies and touches neither disk nor catalog, so the callers can run it before the first
// file moves. Members and rows come out in the order of the input.
Projection project_members(const std::vector<models::Asset>& members, const RelocationKeyMap& map,
                           const std::string& root) {
  Projection out;
  out.members.reserve(members.size());
  for (models::Asset member : members) {
    member.full_path = remap_relocated_path(member.full_path, map);
    fs::path full(member.full_path);
    // Name and folder are derived from the remapped path so that the three cannot disagree:
    // `/b/trip/cat.jpg` gives `cat.jpg` and `/b/trip`.
    member.file_name = full.has_filename() ? path_to_text(full.filename()) : std::string();
    member.parent_folder = full.has_parent_path() ? path_to_text(full.parent_path()) : std::string();
    member.root_folder = root;
    if (member.ims_props_path) member.ims_props_path = remap_relocated_path(*member.ims_props_path, map);
    if (member.ims_xmp_path) member.ims_xmp_path = remap_relocated_path(*member.ims_xmp_path, map);
    out.rows.push_back({member.id, member.file_name, member.full_path, member.ims_props_path, member.ims_xmp_path});
    out.members.push_back(std::move(member));
  }
  // The first member's new path gives the key for the whole group, since members are found by a
  // shared key and must still share one after a rename. With no members the key stays empty.
  if (!out.members.empty()) out.new_basename_key = basename_key_of_str(out.members.front().full_path);
  for (models::Asset& member : out.members) member.basename_key = out.new_basename_key;
  return out;
}

// After a failed catalog update: finished after all when the marker is there,
// else the files go back. `batch` picks the texts of the batch commands.
Status settle_failed_commit(FileIo& io, db::CatalogPool& pool,
                            const relocation_recovery::RelocationJournalHandle& journal, std::string commit_error,
                            bool batch) {
  std::string_view prefix = batch ? "Batch catalog update failed" : "Catalog update failed";
  // The commit's error alone does not tell whether the rows changed; the record does. When even
  // that cannot be read, moving the files either way could part them from the catalog, so they
  // stay put and the journal is kept.
  auto committed = db::has_relocation_commit(pool, journal.transaction_id);
  if (!committed)
    return fail(std::string(prefix) + ": " + commit_error + ". Commit state is unknown (" +
                std::string(committed.error()) + "); the " + (batch ? "batch" : "relocation") +
                " journal was retained for startup recovery.");
  // Success here lets the caller carry on as after a normal commit: the journal is removed and the
  // result returned, and the commit error is dropped.
  if (*committed) return {};
  if (Status rolled = relocation_recovery::complete_relocation_rollback(io, journal); !rolled)
    return fail(std::string(prefix) + ": " + commit_error + ". Filesystem rollback also failed: " +
                std::string(rolled.error()));
  return fail(std::string(prefix) + (batch ? "; every filesystem change was rolled back: "
                                           : "; filesystem changes were rolled back: ") +
              commit_error);
}

// After a stage that failed and took its own moves back: whether every member is at
// its source again and none at its staging name. The folders of the renames are
// flushed before the answer, so that the disk shows the same after a power cut.
Result<bool> back_at_sources(FileIo& io, const relocation_recovery::RelocationPlan& plan) {
  // Runs in step with the plan: `staging[i]` is the staging name of `plan.moves[i]`.
  const std::vector<fs::path> staging = relocation_recovery::temporary_paths_for_moves(plan);
  // A set, so that each folder is flushed once: three files going from `/a` to `/b` need two
  // flushes, not six.
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < plan.moves.size(); ++i) {
    const relocation_recovery::RelocationMove& move = plan.moves[i];
    if (!QTRY(relocation_recovery::locate_relocation_member(move.source)) ||
        QTRY(relocation_recovery::locate_relocation_member(staging[i])))
      return false;
    folders.insert(move.source.parent_path());
    folders.insert(move.destination.parent_path());
  }
  for (const fs::path& folder : folders)
    if (int err = io.flush_folder(folder, Durability::journal)) return fail(path_error_text(folder, err));
  return true;
}

// Success means that the stage went through and the commit may follow. A failed stage is an error
// even when every file is back, so that the callers stop before the commit; a cleanup that fails
// as well is added to the stage's own text.
Status stage_or_roll_back(FileIo& io, const relocation_recovery::RelocationPlan& plan,
                          const relocation_recovery::RelocationJournalHandle& journal, bool batch) {
  // The stage sets this when it took its moves back. The disk is still checked below, and a check
  // that itself fails counts as a no, which leads to the journal's rollback.
  bool undone = false;
  Status staged = relocation_recovery::stage_relocation_moves(io, plan, &undone);
  if (staged) return {};
  std::string text(staged.error());
  const std::string_view also =
      batch ? ". Durable batch recovery also failed: " : ". Durable relocation recovery also failed: ";
  // A stage that put every file back leaves the journal nothing to do. Its rollback
  // would even refuse: a file that appeared at a destination (the move that failed
  // on it) stands beside the member back at its source, which recovery cannot tell
  // from a member at two places; the journal would stay and block every file change.
  if (undone && back_at_sources(io, plan).value_or(false)) {
    if (Status removed = relocation_recovery::remove_relocation_journal(io, journal.folder); !removed)
      return fail(text + std::string(also) + std::string(removed.error()));
    return fail(std::move(text));
  }
  if (Status rolled = relocation_recovery::complete_relocation_rollback(io, journal); !rolled)
    return fail(text + std::string(also) + std::string(rolled.error()));
  return fail(std::move(text));
}

}  // namespace

// All entries share one journal and one commit, so they succeed or go back together. An entry with
// nothing to move still gets its place in the result: of three entries with the second already in
// place, three assets come back in order, but only two groups are committed.
Result<RelocateAssetsResult> apply_relocation_batch(const FileMutation& mutation, db::CatalogPool& pool,
                                                    const fs::path& recovery_root,
                                                    std::vector<RelocationEntry> entries) {
  FileIo& io = mutation.file_io();
  // Clashes between entries are found before the journal exists, so a refusal here leaves nothing
  // to undo.
  relocation_recovery::RelocationPlan joined = QTRY(check_relocation_target_conflicts(entries));
  RelocateAssetsResult result;
  if (joined.moves.empty()) {
    for (RelocationEntry& entry : entries) result.assets.push_back(std::move(entry.primary));
    return result;
  }
  // The journal lists only assets that have moves. They are copied because the entries are still
  // needed for the groups below.
  std::vector<models::Asset> moving;
  for (const RelocationEntry& entry : entries)
    if (!entry.plan.moves.empty()) moving.push_back(entry.primary);
  relocation_recovery::RelocationJournalHandle journal =
      QTRY(relocation_recovery::begin_batch_relocation_journal(io, recovery_root, moving, joined, pool.clock().now()));
  RelocationKeyMap map = collect_relocation_key_map(joined.moves);
  std::vector<std::string> roots = QTRY(db::list_root_folders(pool));

  std::vector<db::CatalogRelocationGroup> groups;
  for (RelocationEntry& entry : entries) {
    if (entry.plan.moves.empty()) {
      result.assets.push_back(std::move(entry.primary));
      continue;
    }
    // The first move stands for the whole entry: its destination folder decides the root of every
    // member.
    fs::path folder = entry.plan.moves.front().destination.parent_path();
    // A destination without a folder part keeps the asset's old root.
    std::string folder_text = folder.empty() ? entry.primary.root_folder : path_to_text(folder);
    // A folder inside no known root becomes its own root: `/new/trip` is then stored as
    // `/new/trip`.
    std::string root = containing_root(folder_text, roots).value_or(folder_text);
    Projection projected = project_members(entry.members, map, root);
    std::optional<models::Asset> primary = models::pick_primary_member(projected.members, entry.logical_asset_id);
    if (!primary) return fail_code_only(err::relocationProjection);
    result.assets.push_back(std::move(*primary));
    groups.push_back({entry.primary.root_folder, root, entry.basename_key, projected.new_basename_key,
                      entry.logical_asset_id, std::move(projected.rows)});
  }

  QTRY(stage_or_roll_back(io, joined, journal, true));
  // An error that turns out to have been committed falls through to the cleanup; any other leaves
  // the function here.
  if (Status committed = db::commit_relocation_batch(pool, journal.transaction_id, groups); !committed)
    QTRY(settle_failed_commit(io, pool, journal, std::string(committed.error()), true));
  // The journal must go before the commit record. A missing record reads as not committed, so a
  // journal that outlived its record would look like a move to take back. Failing to delete the
  // record is ignored, as the move is complete by then.
  QTRY(relocation_recovery::remove_relocation_journal(io, journal.folder));
  (void)db::delete_relocation_commit(pool, journal.transaction_id);
  // Counts files, not assets: two assets with two moves each give 4.
  result.moved_files = joined.moves.size();
  return result;
}

Result<RelocateAssetResult> relocate_single_asset(const FileMutation& mutation, db::CatalogPool& pool,
                                                  const fs::path& recovery_root,
                                                  const RelocateAssetRequest& request) {
  FileIo& io = mutation.file_io();
  std::optional<models::Asset> asset = QTRY(db::load_asset(pool, request.asset_id));
  if (!asset) return fail_code_only(err::relocationAssetMissing);
  std::vector<models::Asset> members = QTRY(db::list_assets_by_basename(pool, asset->basename_key));
  // The identity stored for the group wins over the requested id. If `b` is requested but the
  // identity names `a`, the primary is picked and the rows are committed under `a`; without an
  // identity, `b` is used.
  std::optional<std::string> identity = QTRY(db::find_identity_asset_id(pool, asset->basename_key));
  std::string logical_id = identity ? *identity : request.asset_id;
  std::optional<models::Asset> primary = models::pick_primary_member(members, logical_id);
  if (!primary) return fail_code_only(err::relocationGroupEmpty);
  relocation_recovery::RelocationPlan plan =
      QTRY(relocation_recovery::plan_asset_relocation(*primary, fs::path(request.destination_folder), request.basename));
  // Already in place: no journal is written and the catalog is left alone.
  if (plan.moves.empty()) return RelocateAssetResult{std::move(*primary), 0};

  relocation_recovery::RelocationJournalHandle journal =
      QTRY(relocation_recovery::begin_relocation_journal(io, recovery_root, *primary, plan, pool.clock().now()));
  RelocationKeyMap map = collect_relocation_key_map(plan.moves);
  std::string root = QTRY(catalog_root_of_folder(pool, request.destination_folder));
  Projection projected = project_members(members, map, root);

  QTRY(stage_or_roll_back(io, plan, journal, false));
  if (Status committed = db::commit_single_relocation(pool, primary->root_folder, root, asset->basename_key,
                                                      projected.new_basename_key, logical_id, journal.transaction_id,
                                                      projected.rows);
      !committed)
    QTRY(settle_failed_commit(io, pool, journal, std::string(committed.error()), false));
  QTRY(relocation_recovery::remove_relocation_journal(io, journal.folder));
  (void)db::delete_relocation_commit(pool, journal.transaction_id);
  // The answer is picked from the projection, whose paths and names are those just committed, so
  // the catalog is not read again.
  std::optional<models::Asset> moved = models::pick_primary_member(projected.members, logical_id);
  if (!moved) return fail_code_only(err::relocationProjection);
  return RelocateAssetResult{std::move(*moved), plan.moves.size()};
}

}  // namespace quillet::file_changes::relocation
