#pragma once
// Whether two files on disk hold the same bytes, proven by reading both.

#include <filesystem>

#include "lib/result.h"

namespace quillet {

// True only for two regular files (links followed) of equal size whose content is
// byte-for-byte equal and whose size and last-write time did not change while they
// were compared. A folder on either side gives false. Errors are the system's error
// text without a code (a missing path: "No such file or directory (os error 2)").
Result<bool> files_identical(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quillet
