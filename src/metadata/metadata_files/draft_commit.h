#pragma once
// Turning the text drafts the editor leaves in the catalog into metadata the media
// files carry: every member file of each logical asset is written in one ExifTool
// batch and read back, and only a verified asset moves its draft into the committed
// metadata, under the compound recovery journal. A refused or rolled-back asset
// keeps its files as they were and its draft.

#include <string>
#include <vector>

#include "file_changes/file_mutation.h"
#include "lib/result.h"
#include "models/metadata/draft_commit_result.h"
#include "services/services.h"

namespace quillet::metadata::metadata_files {

// The whole run stays inside the caller's file mutation. An empty `asset_ids` means
// every asset with any kind of draft. Progress goes out as `metadata-save-progress`.
// An error only when nothing was written: loading drafts or assets, the read of the
// previous metadata, the journal opening; or `automationPreparationCancelled` when
// the program's exit cut the commit short before the catalog commit: what it wrote
// is then left to the start-up recovery, which rolls the files back from their
// journal, and the drafts stay.
Result<models::DraftCommitResult> commit_metadata_drafts(const file_changes::FileMutation& mutation, Services& services,
                                                         std::vector<std::string> asset_ids);

}  // namespace quillet::metadata::metadata_files
