#pragma once
// Stripping every embedded tag but the program's own from media files: ExifTool
// erases all metadata, then title, description and keywords are written back and
// read back. The command wraps that file step in the compound recovery journal, so
// each logical asset ends either stripped, verified and committed, or with its
// managed fields, `.ims-props` file and (for videos) its bytes back as they were.

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "file_changes/file_mutation.h"
#include "media/exiftool/batch_write.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "models/metadata/draft_commit_result.h"
#include "services/services.h"
#include "tools/tools.h"

namespace quillet::metadata::metadata_files {

// Plain text of the command when a video is selected and ffprobe cannot be found.
inline constexpr std::string_view kFfprobeRequiredText =
    "ffprobe is required to verify video integrity after metadata changes.";

// One strip run over the files of the assets that have a metadata record (the
// last record of an asset counts), then one verified re-write of those records.
// Per asset, before anything runs: a file that is not a regular file
// (`fileMissing`) and a path holding CR or LF (`exiftoolArgsNewline`: the file
// list is one path per line, and a split path could name another file). Progress
// goes out as `metadata-strip-progress`. A stop kills ExifTool at once, between
// files or within one (whose old bytes stay), and gives
// `automationPreparationCancelled`. `erased`, when given, runs once the strip run
// has ended, before the re-write.
Result<media::exiftool::MetadataWriteOutcome> strip_embedded_metadata(const ToolSearchContext& tools,
                                                               const media::exiftool::EventEmitter& emit,
                                                               const std::vector<models::Asset>& assets,
                                                               const std::vector<models::AssetMetadata>& metadata,
                                                               std::stop_token stop,
                                                               const std::function<void()>& erased = {});

// The command body, inside the caller's file mutation: strips the members of the
// logical assets, writing back their effective metadata (draft over committed). An
// error only when nothing was changed, or `automationPreparationCancelled` when the
// program's exit cut it short before the catalog commit: what it changed is then
// left to the start-up recovery, which rolls the files back from their journal, and
// the drafts stay.
Result<models::DraftCommitResult> strip_other_metadata(const file_changes::FileMutation& mutation, Services& services,
                                                       const std::vector<std::string>& asset_ids);

}  // namespace quillet::metadata::metadata_files
