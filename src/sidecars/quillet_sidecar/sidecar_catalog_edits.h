#pragma once
// Catalog edits that end by republishing the affected sidecars. Each commits
// first, in its own transaction, and publishes second: a publish failure is
// returned, the committed change stays. The assets are noted in the republish
// journal before the commit and taken out after the publish, so that a stop in
// between leaves their sidecars to the next start; a journal that cannot be
// written refuses the edit before it commits. Also the path by which a parsed
// `.ims-props` document enters the catalog and becomes an own sidecar.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/repository/assets/sidecar_restore.h"
#include "db/repository/common_metadata.h"
#include "db/repository/metadata_sets/drafts.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/ims_props.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/catalog/sidecar_markers.h"
#include "models/catalog/stock_definition.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"

namespace quillet::sidecars::quillet_sidecar {

// Per asset published: its id and the error, none on success.
using SidecarPublishOutcomes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// With `committed_draft` (the draft the values came from) only that draft row is
// removed: a draft the user stored meanwhile stays. With `keep` no draft row is
// removed.
Status save_common_metadata_and_publish(SidecarContext& ctx, std::string_view asset_id,
                                        const models::CommonMetadata& common,
                                        const db::StampedCommonMetadataDraft* committed_draft = nullptr,
                                        db::PendingCommonDraft pending = db::PendingCommonDraft::drop);
// The switched type is written before the common metadata; its failure ends the
// call before anything else is written.
Status save_common_metadata_with_switched_type(SidecarContext& ctx, std::string_view asset_id,
                                               const models::CommonMetadata& common, bool release_asset,
                                               db::PendingCommonDraft pending = db::PendingCommonDraft::drop);
Status record_marker_and_republish_sidecar(SidecarContext& ctx, std::string_view asset_id,
                                           std::string_view marker_name,
                                           const std::vector<models::MarkerEntry>& entries,
                                           const std::optional<std::string>& at);
// The marker (no subject) set on every asset, then each republished.
Result<SidecarPublishOutcomes> add_status_marker(SidecarContext& ctx, const std::vector<std::string>& asset_ids,
                                                 std::string_view marker_name, const std::optional<std::string>& at);
// The marker's entries of each target (each asset once among them) set in one
// transaction, then every asset of `asset_ids` republished, in their order.
Result<SidecarPublishOutcomes> add_status_marker(
    SidecarContext& ctx, const std::vector<std::pair<std::string, std::vector<models::MarkerEntry>>>& targets,
    const std::vector<std::string>& asset_ids, std::string_view marker_name, const std::optional<std::string>& at);
// Republishes only the assets whose markers changed.
Result<SidecarPublishOutcomes> remove_status_marker(SidecarContext& ctx, const std::vector<std::string>& asset_ids,
                                                    std::string_view marker_name,
                                                    const std::vector<std::optional<std::string>>& subjects);
// Publishes each, then records all states in one transaction; its failure is
// given to every asset that had published. Never fails as a whole.
SidecarPublishOutcomes republish_sidecars_with_states(SidecarContext& ctx, const std::vector<std::string>& asset_ids);

// "Native metadata set name cannot be empty", "Native metadata set projection was
// not produced". With `committed_draft` only that draft row is removed.
Status commit_native_metadata_set_projection(SidecarContext& ctx, std::string_view asset_id,
                                             std::string_view set_name, const models::AssetMetadata& metadata,
                                             const models::CommonMetadata& common,
                                             const models::MetadataSetDraft& projection,
                                             const std::vector<models::StockDefinition>& stock_definitions,
                                             const db::TakenMetadataSetDraft* committed_draft = nullptr);

// Stores the document's values as the asset's committed state. An asset with any
// draft is refused first with "quillet:imsRecoveryDraftConflict": the import has
// no way back and would silently overwrite the user's pending edits.
Status store_parsed_ims_props(SidecarContext& ctx, std::string_view asset_id,
                              const models::ImsPropsDocument& document);
// The stored `.ims-props` state written as the own sidecar and restored from it
// (source 'quillet'), recorded as a legacy import.
Status publish_sidecar_from_ims_props(SidecarContext& ctx, std::string_view asset_id);
Status import_ims_props_and_publish(SidecarContext& ctx, std::string_view asset_id,
                                    const models::ImsPropsDocument& document);

}  // namespace quillet::sidecars::quillet_sidecar
