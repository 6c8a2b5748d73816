#pragma once
// Writing earlier values back into member files only where nothing but this
// program's own operation has changed them since. Another instance of the program
// (another profile over the same folder) or another program may have written a
// file in the meantime, and its write must not be undone: each file is looked at
// first, and ExifTool writes it only while it is still the very file that was
// looked at (same device, inode, size and change time, checked by ExifTool's "-if"
// just before it writes), so that the check and the write are one step of one
// ExifTool run. A file another writer replaced after the look is left alone too.

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "tools/tools.h"

namespace quillet::media::exiftool {

// Whether a member that now holds `held` (its managed fields as their text) may be
// written back: false when another writer must have put it there.
using RestoreCheck = std::function<bool(const models::Asset& member, const models::AssetMetadata& held)>;

struct MemberError {
  std::string member_id;
  std::string text;
};

struct GuardedRestoreOutcome {
  std::vector<std::string> written_ids;  // written back and read back as meant, member order
  std::vector<std::string> changed_ids;  // left as another writer made them
  // Refusals (`fileMissing`, the write's own), then ExifTool's reason for a file it
  // did not write (`toolFailed|<path>: <reason>`), each with the member it is about.
  std::vector<MemberError> errors;
  // The members none of these accounts for, and, when the run failed, its standard
  // error collapsed after "ExifTool batch: " (empty when it did not).
  std::vector<std::string> unexplained_ids;
  std::string run_error;
};

// `records` names each member by its id (one per member); a member without one is
// not touched. The members may come from many operations: every file is read in
// one run, written back in one (a section of its own per file, with its own
// condition and only its own values) and read again in one. Only a failure of the
// whole run is an error: ExifTool missing, its temporary files, a read that fails.
// A stop (the program's exit) ends whichever of its ExifTool runs is at work at once
// with `automationPreparationCancelled`: the files ExifTool finished are back, the one
// it was writing keeps its bytes (ExifTool renames a finished copy over it), and the
// caller keeps what tells it to try again.
Result<GuardedRestoreOutcome> restore_embedded_metadata_guarded(const ToolSearchContext& tools,
                                                                const std::vector<models::Asset>& members,
                                                                const std::vector<models::AssetMetadata>& records,
                                                                const RestoreCheck& may_restore,
                                                                std::stop_token stop);

// The "-if" condition that holds while the file ExifTool is about to write is the
// one `stat` described: same device, inode and size, change time within a
// microsecond. Perl, as ExifTool evaluates it.
std::string unchanged_file_condition(unsigned long long device, unsigned long long inode, long long size,
                                     long long ctime_seconds, long ctime_nanoseconds);

}  // namespace quillet::media::exiftool
