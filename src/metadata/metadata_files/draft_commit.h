#pragma once
// Turning the text drafts the editor leaves in the catalog into metadata the media
// files carry: every member file of each logical asset is written in one ExifTool
// batch and read back, and only a verified asset moves its draft into the committed
// metadata, under the compound recovery journal. A refused or rolled-back asset
// keeps its files as they were and its draft.

#include <string>
#include <vector>

#include "lib/result.h"
#include "models/metadata/draft_commit_result.h"
#include "services/services.h"

namespace quillet::metadata::metadata_files {

// Holds the FilesystemMutationLock for the whole run and consults the recovery
// guard first. An empty `asset_ids` means every asset with any kind of draft.
// Progress goes out as `metadata-save-progress`. An error only when nothing was
// written: the guard's refusal, loading drafts or assets, the read of the previous
// metadata, the journal opening.
Result<models::DraftCommitResult> commit_metadata_drafts(Services& services, std::vector<std::string> asset_ids);

}  // namespace quillet::metadata::metadata_files
