#pragma once
// The mount table and the volume a path lies on. On Linux "/" always exists;
// removable and extra volumes are the folders under /media/<user>/,
// /run/media/<user>/ and /mnt/, present only while mounted there.

#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.h"

namespace quillet::platform {

inline constexpr const char* kProcMountInfo = "/proc/self/mountinfo";

// The mount points listed in a mountinfo file (fifth field, octal escapes such as
// \040 decoded). Error: "<file>: <system text>".
Result<std::vector<std::string>> read_mount_points(const std::filesystem::path& mountinfo);

// The folder of the volume holding `path`: /media/<user>/<vol>,
// /run/media/<user>/<vol> or /mnt/<vol> for paths at or below them, else "/".
std::filesystem::path volume_root_of(const std::filesystem::path& path);

// Whether the volume root is there: "/" when it is a folder; any other root when
// it is a folder (not a link) that the mount table lists. An unreadable table
// counts as not mounted.
bool volume_root_present(const std::filesystem::path& root, const std::filesystem::path& mountinfo);

}  // namespace quillet::platform
