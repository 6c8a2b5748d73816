/*
 * Edits release references, release details and the release mark through one pattern: load the
 * asset's committed common record, or an empty one, change one part of it and save the whole
 * record through the sidecar layer with kKeepDraft. Attaching and detaching share update_each,
 * which turns an asset's failure into a text line and goes on. Deleting runs its own loop, which
 * stops at the first failure. Reference lists are saved through refresh_asset_sidecar, while the
 * mark is set or cleared by the save with switched type.
 */
#include "catalog/releases/releases.h"

#include <algorithm>
#include <set>
#include <utility>

#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/sidecar_restore.h"
#include "db/repository/common_metadata.h"
#include "db/repository/metadata/drafts.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/text.h"
#include "models/sidecar/stock_aliases.h"
#include "sidecars/quillet_sidecar/sidecar_catalog_edits.h"

namespace quillet::catalog::releases {

QUILLET_JSON_RECORD_DEFINE(ReleaseUpdateResult,
    field<&Self::updated_count>("updatedCount"),
    field<&Self::errors>("errors"),
    field<&Self::primary_common>("primaryCommon"));

namespace {

constexpr db::PendingCommonDraft kKeepDraft = db::PendingCommonDraft::keep;

Error asset_not_found() { return fail_code_only(err::assetNotFound); }

// The one test for "refers to this release", used for adding and removing alike. The match is
// exact and case-sensitive, and an element without a text "assetId" matches nothing.
bool names_release(const json::Value& element, std::string_view id) {
  const json::Value* ref = element.find("assetId");
  const std::string* text = ref ? ref->if_string() : nullptr;
  return text && *text == id;
}

Result<models::Asset> require_asset(db::CatalogPool& pool, std::string_view id) {
  std::optional<models::Asset> asset = QTRY(db::load_asset(pool, id));
  if (!asset) return asset_not_found();
  return std::move(*asset);
}

// The committed record, or the empty one when the asset has none.
Result<models::CommonMetadata> committed_or_empty(db::CatalogPool& pool, std::string_view id) {
  std::optional<models::CommonMetadata> common = QTRY(db::load_common_metadata(pool, id));
  return common ? std::move(*common) : models::CommonMetadata{};
}

std::string error_line(std::string_view id, std::string_view error) {
  std::string line(id);
  line += ": ";
  line += error;
  return line;
}

// Applies `edit` to each asset's committed release list and saves it, asset by
// asset; a failure becomes a line and the loop goes on.
template <class Edit>
ReleaseUpdateResult update_each(const file_changes::FileMutation& mutation,
                                sidecars::quillet_sidecar::SidecarContext& ctx,
                                const std::vector<std::string>& asset_ids, const Edit& edit) {
  // The list is read anew for each asset, so an id given twice is edited and counted twice, the
  // second time on top of the first save. An asset without a committed record starts from an empty
  // list. An unknown id doesn't fail at the load when that finds no record; the existence check in
  // refresh_asset_sidecar turns it into an error line.
  ReleaseUpdateResult result;
  for (std::size_t i = 0; i < asset_ids.size(); ++i) {
    const std::string& id = asset_ids[i];
    Result<std::optional<models::CommonMetadata>> loaded = db::load_common_metadata(ctx.pool, id);
    if (!loaded) {
      result.errors.push_back(error_line(id, loaded.error()));
      continue;
    }
    std::vector<json::Value> releases = *loaded ? std::move((*loaded)->releases) : std::vector<json::Value>{};
    edit(releases);
    Result<models::CommonMetadata> saved = refresh_asset_sidecar(mutation, ctx, id, std::move(releases));
    if (!saved) {
      result.errors.push_back(error_line(id, saved.error()));
      continue;
    }
    ++result.updated_count;
    // Tied to the position in the request, not to the first success: for [A, B] where A fails and
    // B is saved, updated_count is 1, `errors` has one line for A and primary_common stays none.
    if (i == 0) result.primary_common = std::move(*saved);
  }
  return result;
}

}  // namespace

void add_release_reference(std::vector<json::Value>& releases, const json::Value& reference,
                           std::string_view release_asset_id) {
  // An element already present is left as it is, so attaching again doesn't renew the title stored
  // in it.
  const bool present = std::any_of(releases.begin(), releases.end(),
                                   [&](const json::Value& e) { return names_release(e, release_asset_id); });
  if (!present) releases.push_back(reference);
}

void remove_release_references(std::vector<json::Value>& releases, std::string_view id) {
  std::erase_if(releases, [&](const json::Value& e) { return names_release(e, id); });
}

std::string trimmed_or_fallback_text(const models::AssetMetadata& metadata, const models::Asset& asset) {
  std::string title = trim_unicode_whitespace(metadata.title);
  return title.empty() ? asset.file_name : title;
}

std::vector<std::filesystem::path> collect_release_folders(const std::vector<db::ReleaseAssetItem>& items) {
  std::vector<std::filesystem::path> folders;
  std::set<std::filesystem::path> seen;
  for (const db::ReleaseAssetItem& item : items) {
    std::filesystem::path parent = std::filesystem::path(item.full_path).parent_path();
    // A bare file name has no parent and is skipped. The set takes a copy of the path, which
    // leaves `parent` free to be moved into the result.
    if (parent.empty() || !seen.insert(parent).second) continue;
    folders.push_back(std::move(parent));
  }
  return folders;
}

Result<models::CommonMetadata> refresh_asset_sidecar(const file_changes::FileMutation&,
                                                     sidecars::quillet_sidecar::SidecarContext& ctx,
                                                     std::string_view asset_id, std::vector<json::Value> releases) {
  // Must come before the load below: committed_or_empty answers an empty record for an asset
  // without one, so an unknown id would otherwise go on to the save.
  QTRY(require_asset(ctx.pool, asset_id));
  models::CommonMetadata common = QTRY(committed_or_empty(ctx.pool, asset_id));
  common.releases = std::move(releases);
  // Resolved here as well as in the save, so that the record answered is the one stored.
  models::CommonMetadata resolved = QTRY(models::resolve_release_asset_ids(
      common, [&](std::string_view ims_id) { return db::find_asset_by_imstocker_id(ctx.pool, ims_id); }));
  QTRY(sidecars::quillet_sidecar::save_common_metadata_and_publish(ctx, asset_id, resolved, nullptr, kKeepDraft));
  return resolved;
}

Result<ReleaseUpdateResult> attach_release(const file_changes::FileMutation& mutation,
                                           sidecars::quillet_sidecar::SidecarContext& ctx,
                                           const std::vector<std::string>& asset_ids,
                                           std::string_view release_asset_id) {
  const models::Asset release = QTRY(require_asset(ctx.pool, release_asset_id));
  // The title is read with the pending draft laid over it, although the common record next to it
  // is the committed one.
  const models::AssetMetadata metadata = QTRY(db::load_metadata_with_draft(ctx.pool, release.id));
  const models::CommonMetadata common = QTRY(committed_or_empty(ctx.pool, release.id));
  // Runs before the loop, so a failure to mark the release returns before a target is changed.
  QTRY(sidecars::quillet_sidecar::save_common_metadata_with_switched_type(ctx, release.id, common, true, kKeepDraft));

  const std::string title = trimmed_or_fallback_text(metadata, release);
  const json::Value reference(
      json::Object{{"assetId", json::Value(release.id)}, {"title", json::Value(title)}, {"name", json::Value(title)}});
  return update_each(mutation, ctx, asset_ids, [&](std::vector<json::Value>& releases) {
    // Removing first keeps one release from being listed under both ids. With catalog id "r1" and
    // ImStocker id "77", a list naming ["77", "x"] becomes ["x", "r1"]: the new reference goes to
    // the end, not into the old place.
    if (release.imstocker_asset_id) remove_release_references(releases, *release.imstocker_asset_id);
    add_release_reference(releases, reference, release.id);
  });
}

Result<ReleaseUpdateResult> detach_release(const file_changes::FileMutation& mutation,
                                           sidecars::quillet_sidecar::SidecarContext& ctx,
                                           const std::vector<std::string>& asset_ids,
                                           std::string_view release_ref_id) {
  // Looked up once for the whole request. No match is not an error: the references by the given id
  // are still removed, which also clears those to a release the catalog doesn't hold.
  const std::optional<std::string> by_ims_id = QTRY(db::find_asset_by_imstocker_id(ctx.pool, release_ref_id));
  return update_each(mutation, ctx, asset_ids, [&](std::vector<json::Value>& releases) {
    remove_release_references(releases, release_ref_id);
    if (by_ims_id && *by_ims_id != release_ref_id) remove_release_references(releases, *by_ims_id);
  });
}

Result<std::uint64_t> delete_release(const file_changes::FileMutation& mutation,
                                     sidecars::quillet_sidecar::SidecarContext& ctx,
                                     std::string_view release_asset_id) {
  const models::Asset release = QTRY(require_asset(ctx.pool, release_asset_id));
  std::vector<std::string> ids{release.id};
  if (release.imstocker_asset_id) ids.push_back(*release.imstocker_asset_id);

  // Merges the users found under both ids, so an asset that names the release by each of them is
  // saved and counted once.
  std::set<std::string> users;
  for (const std::string& id : ids) {
    std::vector<std::string> found = QTRY(db::find_assets_using_release(ctx.pool, id));
    users.insert(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  std::uint64_t count = 0;
  for (const std::string& user : users) {
    models::CommonMetadata common = QTRY(committed_or_empty(ctx.pool, user));
    for (const std::string& id : ids) remove_release_references(common.releases, id);
    // A failure returns here, before the release is unmarked and without the count, so the release
    // keeps its mark while references to it may remain.
    QTRY(refresh_asset_sidecar(mutation, ctx, user, std::move(common.releases)));
    ++count;
  }
  // Loaded only after the loop: if the release listed itself, its record was just saved there, and
  // a copy read earlier would bring the removed reference back.
  const models::CommonMetadata common = QTRY(committed_or_empty(ctx.pool, release.id));
  QTRY(sidecars::quillet_sidecar::save_common_metadata_with_switched_type(ctx, release.id, common, false, kKeepDraft));
  return count;
}

Result<models::Asset> import_release_file(const file_changes::FileMutation&,
                                          sidecars::quillet_sidecar::IndexApplyContext& ctx,
                                          std::string_view full_path) {
  std::optional<models::Asset> indexed = QTRY(sidecars::quillet_sidecar::apply_native_sidecar(ctx, full_path));
  if (!indexed) return asset_not_found();
  db::CatalogPool& pool = ctx.sidecars.pool;
  const models::CommonMetadata common = QTRY(committed_or_empty(pool, indexed->id));
  QTRY(sidecars::quillet_sidecar::save_common_metadata_with_switched_type(ctx.sidecars, indexed->id, common, true, kKeepDraft));
  // Read again because `indexed` was filled before the switched type was saved.
  return require_asset(pool, indexed->id);
}

Status save_release_details(const file_changes::FileMutation&, sidecars::quillet_sidecar::SidecarContext& ctx,
                            std::string_view asset_id, const models::ReleaseDetails& details) {
  QTRY(require_asset(ctx.pool, asset_id));
  models::CommonMetadata common = QTRY(committed_or_empty(ctx.pool, asset_id));
  // Replaces the details as a whole, with no merging of fields; the rest of the committed record,
  // its release list included, is saved back with them.
  common.release = details;
  return sidecars::quillet_sidecar::save_common_metadata_with_switched_type(ctx, asset_id, common, true, kKeepDraft);
}

Result<std::optional<models::ReleaseDetails>> get_release_details(db::CatalogPool& pool, std::string_view asset_id) {
  std::optional<models::CommonMetadata> common = QTRY(db::load_common_metadata(pool, asset_id));
  // Nothing here checks that the asset exists, so an id without a committed record gives a
  // successful "none", not "quillet:assetNotFound".
  if (!common) return std::optional<models::ReleaseDetails>{};
  return std::move(common->release);
}

}  // namespace quillet::catalog::releases
