#pragma once
// Putting a file's embedded metadata back from an ExifTool MIE backup: every tag
// of the file is erased and all tags of the backup copied in, in one run; a file
// that had no metadata when it was backed up is only erased.

#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.h"
#include "tools/tools.h"

namespace quillet::media::exiftool {

// The arguments of the run, before the argument file wraps them.
std::vector<std::string> mie_restore_arguments(const std::filesystem::path& backup,
                                               const std::filesystem::path& target, bool was_empty);

// Errors: `exiftoolRestoreMissing`; "<backup>: MIE recovery backup is missing" (the
// backup is only looked at when the file was not empty); the runner's errors;
// "<target>: MIE metadata recovery failed: <failure message>" for a failed run.
Status restore_metadata_from_mie_backup(const ToolSearchContext& tools, const std::filesystem::path& backup,
                                        const std::filesystem::path& target, bool was_empty);

}  // namespace quillet::media::exiftool
