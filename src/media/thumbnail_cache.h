#pragma once
// The thumbnail cache under the profile's thumbnails folder: grid thumbnails in
// the folders "128", "256" and "512", inspector previews in "inspector-1024",
// "inspector-1600" and "inspector-2048". A picture is named
// <asset id>.<16 hex key>.<jpg|png>, the key hashing what the picture was made
// from (source path, size, modification time, kind), so a changed source gets
// a new name; pictures are written as <asset id>.<uuid>.tmp.<ext> and renamed
// into place. The helpers here never fail: unreadable files are "not valid",
// listing and removal errors are passed over.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lib/json/record_decl.h"
#include "lib/read_file.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet::media {

// A modification time as seconds and nanoseconds from 1970 (seconds negative
// before it; nanoseconds always 0..999999999).
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

struct ThumbnailSourceFingerprint {
  std::optional<std::uint64_t> size;  // absent when the source cannot be read
  std::string path;                   // lower-cased text of the source path
  std::optional<FileTime> modified;   // present exactly when `size` is
  std::uint8_t kind = 0;              // 1 image (or any asset with a preview), 2 video, 3 vector
  bool operator==(const ThumbnailSourceFingerprint&) const = default;
};

// Removes the file; a failure (it was not there, say) is passed over.
void remove_file_quietly(const std::filesystem::path& path);

// Removes the file `path` of the thumbnail cache `thumbnails_dir` (the profile's
// "cache/thumbnails"), reached from the profile's folder without following a link
// at any step: a link on the way leads to another profile's cache, or anywhere,
// and nothing goes through it. True when the file is gone.
bool remove_cache_file(const std::filesystem::path& thumbnails_dir, const std::filesystem::path& path);

// The preview file of the asset when it names an existing regular file.
std::optional<std::filesystem::path> existing_preview_file(const models::Asset& asset);
// The file a picture of the asset is made from: a PNG image's own file (it keeps
// its transparency), else the preview file when there is one, else the own file.
std::filesystem::path thumbnail_source_path(const models::Asset& asset);
// "png" when the source file is a PNG (ASCII case ignored), else "jpg".
std::string_view thumbnail_extension(const std::filesystem::path& source);

// None for an asset of unknown type without a preview file.
std::optional<ThumbnailSourceFingerprint> thumbnail_source_fingerprint(const models::Asset& asset);
// 16 lower-case hex digits.
std::string thumbnail_cache_key(const ThumbnailSourceFingerprint& fingerprint);
// The byte stream the key hashes (exposed for its tests).
std::string thumbnail_cache_key_input(const ThumbnailSourceFingerprint& fingerprint);

// At least 48 bytes (PNG) or 128 bytes (others), a header of 1..512 pixels a side,
// and for PNG files a full decode.
bool is_valid_cached_thumbnail(const std::filesystem::path& path);

// Removes <asset id>.<16 hex>.jpg|png from the folder (not recursive), except `keep`.
// The folder is one of the cache's own (<thumbnails>/<name>), its files removed as
// remove_cache_file removes them.
void remove_thumbnail_variants(const std::filesystem::path& folder, std::string_view asset_id,
                               const std::optional<std::filesystem::path>& keep);

// Asset ids become file names and deletions in the cache: only UUID text may.
bool is_cache_safe_asset_id(std::string_view asset_id);

// Every cached picture of the asset: the grid sizes (with the older plain
// <id>.jpg) and the inspector buckets. Ids that are no UUID text do nothing.
void invalidate_thumbnail(const std::filesystem::path& thumbnails_dir, std::string_view asset_id);

struct CacheStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const CacheStats&) const = default;
};
QUILLET_JSON_RECORD(CacheStats);

// Files (not folders, not links) anywhere below the folder and their bytes; a
// missing folder counts nothing.
CacheStats thumbnail_cache_stats(const std::filesystem::path& thumbnails_dir);

struct ThumbnailCacheCleanup {
  std::uint64_t removed_files = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t remaining_files = 0;
  std::uint64_t remaining_bytes = 0;
  bool operator==(const ThumbnailCacheCleanup&) const = default;
};
QUILLET_JSON_RECORD(ThumbnailCacheCleanup);

// Removes every file below the folder except non-empty pictures (.jpg, .png,
// .mp4) of kept assets and temporary files younger than an hour (or dated in the
// future, by `now`), then the folders left empty directly inside it.
ThumbnailCacheCleanup cleanup_thumbnail_cache_files(const std::filesystem::path& thumbnails_dir,
                                                    const std::unordered_set<std::string>& keep_ids,
                                                    std::chrono::system_clock::time_point now);

// The asset id a cache picture name stands for: the name before ".jpg", ".png" or
// ".mp4" without a trailing ".<16 hex>" key; none for other names.
std::optional<std::string> cache_file_asset_id(std::string_view file_name);

}  // namespace quillet::media
