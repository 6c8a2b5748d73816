#pragma once
// Commits of common-field and metadata-set drafts into the catalog, asset by
// asset, each committed asset's own sidecar republished, inside the caller's file
// mutation. One asset's failure is a message in `errors`; the others go on.

#include <functional>
#include <string>
#include <vector>

#include "file_changes/file_mutation.h"
#include "lib/result.h"
#include "models/metadata/draft_commit_result.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"

namespace quillet::metadata::metadata_editing {

// Runs once drafts are loaded and before they are committed (tests store a newer
// draft there, as a user might while the commit runs).
using AfterDraftsLoaded = std::function<void()>;

// The common drafts of the ids (every asset with any draft when empty). Each
// asset's common metadata becomes its draft's values (releases, release details
// and raw text stay), its captured date follows the committed date, and the draft
// that was committed is removed with the save; a draft stored since stays.
Result<models::DraftCommitResult> commit_common_metadata_drafts(const file_changes::FileMutation& mutation,
                                                                sidecars::quillet_sidecar::SidecarContext& ctx,
                                                                const std::vector<std::string>& asset_ids,
                                                                const AfterDraftsLoaded& after_loaded = {});

// The set drafts of the ids (every set draft when empty), one entry of
// `committedIds` per committed set. A draft gone since the listing is skipped
// silently; one stored anew while its set commits stays.
Result<models::DraftCommitResult> commit_metadata_set_drafts(const file_changes::FileMutation& mutation,
                                                             sidecars::quillet_sidecar::SidecarContext& ctx,
                                                             const std::vector<std::string>& asset_ids,
                                                             const AfterDraftsLoaded& after_each_taken = {});

}  // namespace quillet::metadata::metadata_editing
