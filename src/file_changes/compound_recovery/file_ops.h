#pragma once
// The flushed copies and byte comparisons that journals and their rollbacks rest
// on. Every failure is one plain text that starts with the path concerned
// ("<path>: <system error>").

#include <filesystem>

#include "lib/file_io.h"
#include "lib/result.h"
#include "platform/fs.h"

namespace quillet::file_changes::compound_recovery {

// The source's bytes into a created or truncated destination with the bits `mode`
// gives, flushed to the disk as a `grade` step of `io` (platform::copy_regular_file);
// the source's mode and identity. A failure moving the bytes names both files:
// "<source> -> <destination>: <system error>".
Result<platform::CopiedSource> copy_file_synced(FileIo& io, Durability grade, const std::filesystem::path& source,
                                                const std::filesystem::path& destination, platform::CopyMode mode);

// Whether both files hold the same bytes; files of different sizes are never read.
Result<bool> files_equal_chunked(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace quillet::file_changes::compound_recovery
