#pragma once
// Restoring a verified profile backup into an empty profile folder.

#include <filesystem>
#include <string_view>

#include "lib/file_io.h"
#include "lib/result.h"

namespace quillet {

// The marker a restore keeps in the target while it runs.
inline constexpr std::string_view kRestoreMarker = R"({"operation":"restore","formatVersion":1})";

// Verifies the backup, refuses a target that exists and is not empty, takes the
// target's profile lock, copies every manifest file through a checked temporary
// file, pauses the restored catalog's deliveries and removes the marker. Both paths
// are absolute. Every durable step (the marker, folders made, flushes, renames, the
// catalog commit, the marker's removal) goes through `io`, journal-grade but for the
// marker's own atomic write. Errors: coded, mostly "profileUpgrade".
Status restore_profile_backup(FileIo& io, const std::filesystem::path& backup_dir,
                              const std::filesystem::path& target_dir);

}  // namespace quillet
