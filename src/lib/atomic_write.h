#pragma once
// Whole-file replacement that a reader never sees half-written: the content goes to
// a temporary sibling, is flushed to stable storage, renamed over the target, and
// the folder is flushed so the rename itself survives a power cut.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "lib/result.h"

namespace quillet {

// Writes `content` as the complete new content of `target`. The temporary file is
// "<target file name>.<pid>.<counter>.tmp" in the target's folder; the folder is not
// created. On failure the temporary file is removed and the target keeps its old
// content (or stays absent). The folder flush after the rename is best effort: once
// the target has its new content the write is reported as done. Errors: code
// `settingsWrite`, detail the system's error text. `mode` is the permission of a
// newly written file (before the umask).
Status write_file_atomic(const std::filesystem::path& target, std::string_view content,
                         mode_t mode = 0666);

// The temporary name a write with the given process id and counter value uses;
// exposed so tests can tell leftovers of this mechanism from other files.
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target,
                                             long pid, unsigned long long counter);

}  // namespace quillet
