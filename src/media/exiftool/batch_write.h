#pragma once
// Writing title, description and keywords into a batch of media files with one
// ExifTool run, then reading every written file back: a file counts as written only
// when what it now holds matches what was meant. Everything else becomes one error
// text of the outcome; a failure of the whole batch is the call's error.
//
// The draft commit reports `metadata-save-progress`, the strip's re-write reports
// `metadata-strip-progress` with "writing" shown as "restoring", and the direct
// writes and the rollbacks report nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "media/exiftool/exiftool_runner.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "tools/tools.h"

namespace quillet::media::exiftool {

inline constexpr std::string_view kMetadataSaveProgressEvent = "metadata-save-progress";
inline constexpr std::string_view kMetadataStripProgressEvent = "metadata-strip-progress";

// Sends one event to the front end with its payload as JSON text. The emitters
// below never look at whether it arrived.
using EventEmitter = std::function<void(std::string_view event, std::string_view payload_json)>;

struct MetadataProgress {
  std::string phase;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t remaining = 0;  // total - completed, 0 when completed is larger
  std::optional<std::string> current_file;

  bool operator==(const MetadataProgress&) const = default;
};
QUILLET_JSON_RECORD(MetadataProgress);

MetadataProgress metadata_progress(std::string_view phase, std::uint64_t completed, std::uint64_t total,
                                   const std::optional<std::string>& current_file);
void emit_metadata_save_progress(const EventEmitter& emit, std::string_view phase, std::uint64_t completed,
                                 std::uint64_t total, const std::optional<std::string>& current_file);
void emit_metadata_strip_progress(const EventEmitter& emit, std::string_view phase, std::uint64_t completed,
                                  std::uint64_t total, const std::optional<std::string>& current_file);

// The reporter of the draft commit: every report as `metadata-save-progress`.
ProgressReporter metadata_save_reporter(EventEmitter emit);
// The reporter of the strip's re-write: "writing" shown as "restoring", every report
// as `metadata-strip-progress`.
ProgressReporter exiftool_progress_phase(EventEmitter emit);

struct MetadataWriteOutcome {
  std::vector<std::string> written_ids;  // verified, in write order
  // Preflight refusals, then verification failures, then at most one summary of
  // ExifTool's standard error.
  std::vector<std::string> errors;
  // Of the files not written, those ExifTool refused (its reason for each is among
  // the errors) and left as they were: each is still the very file it was before
  // the run (file_state). A rollback has nothing to undo there.
  std::vector<std::string> refused_ids;

  bool operator==(const MetadataWriteOutcome&) const = default;
};

// A file as a write would leave it changed: which file it is (device and inode:
// ExifTool renames a new one into its place) and when its status last changed.
struct FileState {
  unsigned long long device = 0, inode = 0;
  long long changed_seconds = 0;
  long changed_nanoseconds = 0;
  bool operator==(const FileState&) const = default;
};
// None when the file cannot be looked at.
std::optional<FileState> file_state(const std::string& path);

// Title and description trimmed; keywords trimmed, empty ones dropped, and of those
// equal after Unicode lower-casing only the first kept, with its own spelling.
models::AssetMetadata normalize_metadata_for_write(const models::AssetMetadata& metadata);

// "Title: ", "Description: " and "Keywords: " texts for what differs after trimming;
// empty when the read-back matches. A read "true" or "false" matches the written
// text in any case, as ExifTool reads it back.
std::vector<std::string> compare_written_metadata(const models::AssetMetadata& expected,
                                                  const models::AssetMetadata& actual);

// read_embedded_metadata without the capture dates.
Result<std::vector<models::AssetMetadata>> read_back_metadata(const ToolSearchContext& tools,
                                                              const std::vector<models::Asset>& assets,
                                                              std::stop_token stop);

// Why the write below refuses the file at `full_path` whatever it holds, as its
// coded error, or none: a kind ExifTool cannot write, SVG
// (`metadataWriteUnsupported|<path>`), a path that is not UTF-8, which ExifTool
// could not be told (`pathNotUtf8|<path>: ...`), or a path holding CR or LF, which a
// one-path-per-line file list would split (`exiftoolArgsNewline|<path>`). A caller that
// journals a write asks before the journal, so that no journal ever names a file
// its own rollback would be refused.
std::optional<std::string> metadata_write_refusal(const std::string& full_path);

// The one batch write. `assets` are looked up by id; each metadata record names
// the asset to write. A list naming one asset twice writes its file once, with the
// last record. Refused before anything is written: an unknown asset
// (`assetNotInCatalog`), a file that is not a regular file (`fileMissing`) and a
// file metadata_write_refusal names. Progress goes to `reporter` (none when empty).
// A file that does not read back as written is `fileMissing|<path>: <system's
// reason>` when it is gone from its path; else `toolFailed|<path>: <reason>` with
// ExifTool's reason for it (exiftool_file_error), or with the signal that ended
// the run; `verifyMismatch` with what differs when neither tells why.
// A stop ends the write or its read-back at once with
// `automationPreparationCancelled`: the files ExifTool finished hold the new
// values, the others their old bytes.
Result<MetadataWriteOutcome> write_embedded_metadata_batch(const ToolSearchContext& tools,
                                                           const std::vector<models::Asset>& assets,
                                                           const std::vector<models::AssetMetadata>& metadata,
                                                           const ProgressReporter& reporter, std::stop_token stop);

}  // namespace quillet::media::exiftool
