#pragma once
// Model and property releases. A release is an ordinary catalog asset marked with
// the switched type "release" whose details live in its committed common
// metadata; an asset that needs it carries a reference object in its committed
// `releases` list. Only the release list, the release details and the switched
// type change here: none of them is held by a common-metadata draft, so a pending
// draft of a touched asset stays as the user left it.
//
// The changing operations run inside the caller's file mutation. Every save
// republishes the asset's own sidecar.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repository/releases/release_queries.h"
#include "file_changes/file_mutation.h"
#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/release_details.h"
#include "sidecars/quillet_sidecar/index_apply.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"

namespace quillet::catalog::releases {

// The answer of attaching or detaching: assets saved, one "<id>: <error>" line per
// failed asset in request order, and the saved record of the request's first asset
// (none when the list is empty or that asset failed).
struct ReleaseUpdateResult {
  std::uint64_t updated_count = 0;
  std::vector<std::string> errors;
  std::optional<models::CommonMetadata> primary_common;

  bool operator==(const ReleaseUpdateResult&) const = default;
};
// Keys updatedCount, errors, primaryCommon (null when none).
QUILLET_JSON_RECORD(ReleaseUpdateResult);

// Appends the reference unless an element already names `release_asset_id` as its
// "assetId" text.
void add_release_reference(std::vector<json::Value>& releases, const json::Value& reference,
                           std::string_view release_asset_id);
// Drops every element whose "assetId" text is exactly `id`; the rest keep their
// order. Elements that are not objects, or whose "assetId" is not a text, stay.
void remove_release_references(std::vector<json::Value>& releases, std::string_view id);
// The title trimmed of Unicode white space; the asset's file name when that is empty.
std::string trimmed_or_fallback_text(const models::AssetMetadata& metadata, const models::Asset& asset);
// The distinct parent folders of the items' paths, in order of first appearance.
std::vector<std::filesystem::path> collect_release_folders(const std::vector<db::ReleaseAssetItem>& items);

// Replaces the asset's whole release list and saves its committed common metadata
// (release ids resolved) with its sidecar. "quillet:assetNotFound" for an unknown
// asset. Returns the record as saved.
Result<models::CommonMetadata> refresh_asset_sidecar(const file_changes::FileMutation& mutation,
                                                     sidecars::quillet_sidecar::SidecarContext& ctx,
                                                     std::string_view asset_id, std::vector<json::Value> releases);

// Marks the release asset (also with no targets), then adds a reference to it to
// every listed asset; a reference by the release's ImStocker id gives way to one by
// catalog id. Failures before the loop fail the call; a failing asset is a line in
// `errors` and the rest go on.
Result<ReleaseUpdateResult> attach_release(const file_changes::FileMutation& mutation,
                                           sidecars::quillet_sidecar::SidecarContext& ctx,
                                           const std::vector<std::string>& asset_ids,
                                           std::string_view release_asset_id);
// Removes the references by `release_ref_id` and, when it is the ImStocker id of a
// catalog asset, by that asset's catalog id. The release asset is not touched.
Result<ReleaseUpdateResult> detach_release(const file_changes::FileMutation& mutation,
                                           sidecars::quillet_sidecar::SidecarContext& ctx,
                                           const std::vector<std::string>& asset_ids,
                                           std::string_view release_ref_id);
// Removes every reference to the release (by catalog id and by its ImStocker id)
// from the catalog, then unmarks the release asset; its details and file stay.
// Stops at the first failing asset. Returns the number of assets changed.
Result<std::uint64_t> delete_release(const file_changes::FileMutation& mutation,
                                     sidecars::quillet_sidecar::SidecarContext& ctx,
                                     std::string_view release_asset_id);

// Indexes the media file as a catalog asset and marks it as a release; a path that
// is no existing media file is "quillet:assetNotFound". Returns the asset as stored.
Result<models::Asset> import_release_file(const file_changes::FileMutation& mutation,
                                          sidecars::quillet_sidecar::IndexApplyContext& ctx,
                                          std::string_view full_path);
// Stores the details exactly as given as the asset's release and marks it.
Status save_release_details(const file_changes::FileMutation& mutation, sidecars::quillet_sidecar::SidecarContext& ctx,
                            std::string_view asset_id, const models::ReleaseDetails& details);
// The committed release details; none when the asset has no committed common
// metadata or no details. A draft is not consulted.
Result<std::optional<models::ReleaseDetails>> get_release_details(db::CatalogPool& pool, std::string_view asset_id);

}  // namespace quillet::catalog::releases
