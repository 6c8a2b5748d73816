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
inline constexpr const char* kEtcFstab = "/etc/fstab";

// Where the mount tables are read; tests point these at fixtures.
struct MountTables {
  std::filesystem::path mountinfo = kProcMountInfo;
  std::filesystem::path fstab = kEtcFstab;
};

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

// The mount points /etc/fstab lists (second field, octal escapes decoded;
// comments, swap and "none" skipped). Error: "<file>: <system text>".
Result<std::vector<std::string>> read_fstab_mount_points(const std::filesystem::path& fstab);

// Whether the volume holding `folder` is attached. Its volume root is the deepest
// of volume_root_of(folder) and the fstab mount points at or above the folder;
// "/" is always attached, any other root only while the mount table lists it. An
// unmounted drive leaves its mount point behind as an empty folder, which must
// not pass for the drive's contents.
bool folder_volume_mounted(const std::filesystem::path& folder, const MountTables& tables);

}  // namespace quillet::platform
