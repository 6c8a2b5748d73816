#pragma once
// Connector packages: a ZIP archive with connector.json and the JavaScript modules
// it declares with their SHA-256 digests. Validation reads and checks only; the
// same manifest, path and digest rules apply again to installed version folders.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "models/automation/connectors.h"

namespace quillet::connectors {

inline constexpr std::uint64_t kMaxPackageBytes = 134'217'728;
inline constexpr std::uint64_t kMaxArchiveEntries = 544;
inline constexpr std::uint64_t kMaxEntryBytes = 67'108'864;
inline constexpr std::uint64_t kMaxManifestBytes = 262'144;
inline constexpr std::uint64_t kMaxUnpackedBytes = 268'435'456;
inline constexpr std::string_view kManifestFile = "connector.json";
inline constexpr std::string_view kInstallRecordFile = ".quillet-install.json";

struct PackageFile {
  std::string path;   // as declared in the manifest
  std::string bytes;  // the entry's uncompressed content
};

struct ValidatedConnectorPackage {
  std::filesystem::path package_path;
  std::string archive_sha256;
  AutomationConnectorManifest manifest;  // files sorted by path (byte order)
  std::vector<PackageFile> files;        // in the manifest's sorted order
};

// The package file read whole, its entries checked against the size limits, the
// path rule and the manifest, every declared file's digest checked. Errors:
// connectorPackageRead, connectorPackageInvalid, connectorIntegrity.
Result<ValidatedConnectorPackage> validate_connector_package(const std::filesystem::path& package_path);

Status validate_connector_manifest(const AutomationConnectorManifest& manifest);

// A relative path of ordinary names joined with "/" ("a//b/" -> "a/b", "a/./b" ->
// "a/b"); refuses empty text, "\\", ":", absolute paths, a leading "." and "..".
Result<std::string> safe_package_path(std::string_view path);

// 1 to 80 bytes of a-z, 0-9 and "-", not starting or ending with "-".
Status check_connector_identifier(std::string_view value, std::string_view label);
Status check_package_semver(std::string_view value);

// Whether this build satisfies a connector's minimum version (build metadata
// ranks too, so 0.19.2+1 is above 0.19.2).
bool is_app_compatible(std::string_view min_app_version);
bool is_app_compatible(std::string_view min_app_version, std::string_view app_version);

// SemVer order with build metadata when both parse, else byte order.
std::strong_ordering compare_connector_versions(std::string_view a, std::string_view b);

bool is_sha256_hex(std::string_view text);

// Every declared file read from `folder` matches its digest.
bool verify_connector_file_digests(const std::vector<AutomationConnectorFileDigest>& files,
                                   const std::filesystem::path& folder);
// The folder holds exactly the declared files, connector.json and the install
// record (ASCII case folded), and no symbolic link anywhere.
bool version_folder_matches_manifest(const std::filesystem::path& folder,
                                     const std::vector<AutomationConnectorFileDigest>& files);
// The first reason why `folder` is not the version folder of `files` by the two
// checks above (the file set first, then the digests), as text naming the file:
// none when it is.
std::optional<std::string> version_folder_fault(const std::filesystem::path& folder,
                                                const std::vector<AutomationConnectorFileDigest>& files);
// version_folder_fault of a staged tree about to be placed as a version, the folder
// open as `folder_fd` (its path `shown`, for the text) and reached through that
// descriptor alone. Stricter than an installed version's check, since what is
// placed must be the package and nothing else: a folder on no declared file's way,
// anything but a folder or a regular file, and a set-user-ID or set-group-ID file
// are faults too.
std::optional<std::string> staged_folder_fault(int folder_fd, const std::filesystem::path& shown,
                                               const std::vector<AutomationConnectorFileDigest>& files);

std::optional<InstallRecord> read_install_record(std::string_view text);

}  // namespace quillet::connectors
