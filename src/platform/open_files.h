#pragma once
// Which live processes have a file open, as /proc shows their descriptors.

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "lib/result.h"

namespace quillet::platform {

// The processes holding a descriptor on the file at `path` (the file itself: the
// same device and inode, whichever name or mount it was opened through), in /proc
// order. A process whose descriptors this one may not look at (another user's, or
// one of ours that made itself non-dumpable) is not seen: what that means is the
// caller's to judge. Errors: the file cannot be looked at, /proc cannot be listed,
// or a process's descriptors could not be read for another reason than its end or
// a refusal.
Result<std::vector<pid_t>> processes_holding_file(const std::filesystem::path& path);

}  // namespace quillet::platform
