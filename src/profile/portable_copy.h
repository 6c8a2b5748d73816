#pragma once
// Whether two files on disk hold the same bytes, proven by reading both.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "lib/result.h"

namespace quillet {

// True only for two regular files (links followed) of equal size whose content is
// byte-for-byte equal and whose size and last-write time did not change while they
// were compared. A folder on either side gives false. Errors are the system's error
// text without a code (a missing path: "No such file or directory (os error 2)").
Result<bool> files_identical(const std::filesystem::path& a, const std::filesystem::path& b);

// What files_identical compares first, for a caller that compares one file with
// many: the size of a regular file (links followed) and a hash of its first block.
// Two files with different fingerprints taken while neither changed are not
// identical; equal ones still need files_identical. None when the file cannot be
// read.
struct FileFingerprint {
  std::int64_t size = 0;
  std::uint64_t first_block_hash = 0;
  bool operator==(const FileFingerprint&) const = default;
};
std::optional<FileFingerprint> file_fingerprint(const std::filesystem::path& path);

}  // namespace quillet
