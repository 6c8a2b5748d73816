#pragma once
// Profile backups: a self-checking copy of the profile folder under `backups`, with
// a consistent snapshot of the catalog and `manifest.json` listing every copied
// file with its size and SHA-256 digest. A backup is assembled in a staging folder
// (".preparing-<name>"), verified against its own manifest and only then renamed to
// its final name, so a plain-named folder under `backups` is always complete.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/file_io.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet {

// The content list of a backup, `manifest.json`.
struct Manifest {
  struct Entry {
    std::string path;  // relative, components joined with "/"
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hex digits
    bool operator==(const Entry&) const = default;
  };

  std::uint64_t format_version = 1;
  std::string app_version;
  std::optional<std::int64_t> database_version;
  std::vector<Entry> entries;
  bool operator==(const Manifest&) const = default;
};
QUILLET_JSON_RECORD(Manifest::Entry);
QUILLET_JSON_RECORD(Manifest);

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kBackupCatalogPath = "data/quillet.db";

// Indented JSON (two blanks), members in declaration order, no final line break.
Result<std::string> write_backup_manifest(const Manifest& manifest);
// Strict: unknown, duplicate and missing members are errors (the JSON reader's text).
Result<Manifest> read_backup_manifest(std::string_view text);

struct FileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const FileDigest&) const = default;
};

// Streams the file in 64 KiB blocks. Errors: code `profileUpgrade`.
Result<FileDigest> sha256_file(const std::filesystem::path& path);

// Whether a path relative to the profile folder belongs in a backup: caches,
// downloads, earlier backups, browser runs, the lock, the upgrade marker and
// diagnostics never do, nor the live catalog files (the catalog enters as a
// snapshot), nor browser-profile files more than five components deep.
bool include_in_profile_backup(const std::filesystem::path& relative);

// A manifest path as a relative path: non-empty, every component a plain name (no
// root, no "." or "..", no NUL). Otherwise "quillet:profileUpgrade|Unsafe backup path".
Result<std::filesystem::path> safe_backup_path(std::string_view text);

// Takes a backup of the profile folder (an absolute path) and returns the path of
// the finished backup folder, named after the clock's time. The caller holds the
// profile lock. Every folder made, file flushed, rename and folder flush of the
// backup is a journal-grade step of `io`.
Result<std::filesystem::path> backup_profile(FileIo& io, const std::filesystem::path& profile_dir,
                                             const Clock& clock = Clock::system());

// Checks a backup folder against its manifest and returns the manifest.
Result<Manifest> verify_profile_backup(const std::filesystem::path& backup_dir);

// The application version recorded in new manifests.
std::string_view app_version_text();

}  // namespace quillet
