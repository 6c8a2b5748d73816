#pragma once
// Deciding whether a profile folder needs an upgrade, and the marker that records
// an upgrade (or restore) in progress.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "db/sqlite.h"
#include "lib/file_io.h"
#include "lib/result.h"
#include "models/settings/settings_format.h"

namespace quillet {

inline constexpr std::string_view kUpgradeMarkerFileName = "upgrade-pending.json";
inline constexpr std::int64_t kCatalogSchemaVersion = 6;

// Whether the profile's catalog or settings file need an upgrade. Refuses a folder
// that holds the upgrade marker. `strict` also runs the integrity check on a current
// catalog and checks the sidecars of every asset.
Result<bool> check_profile_upgrade(const std::filesystem::path& profile_dir, bool strict);

// A read-only connection without pragmas. Errors: "profileUpgrade" with the
// database error text.
Result<db::Connection> open_catalog_read_only(const std::filesystem::path& catalog);

// The marker of an upgrade: {"formatVersion":1,"backup":...,"targetSchema":6,
// "targetSettings":1}, written atomically through `io`.
Status write_upgrade_marker(FileIo& io, const std::filesystem::path& profile_dir,
                            const std::filesystem::path& backup_dir);

// Reads the sidecar and refuses one a newer program wrote ("profileNewer|<path>",
// models::reject_newer_sidecar_version); an unreadable file is "profileUpgrade"
// with the system's text. Run before a sidecar is overwritten and by the strict
// profile check.
Status check_sidecar_file_version(const std::filesystem::path& sidecar);

}  // namespace quillet
