/*
 * Names, checks, measures and clears the cached pictures of assets. For a key,
 * thumbnail_source_path picks the file, thumbnail_source_fingerprint records its kind, size, time
 * and folded path, and thumbnail_cache_key hashes the byte stream built from these. Cached files
 * go either by asset, through invalidate_thumbnail, or by a sweep of the whole tree, through
 * cleanup_thumbnail_cache_files; both delete them with remove_cache_file. The name format ties
 * these parts together, so a change to it must reach the code that builds keys and the code that
 * parses names.
 */
#include "media/thumbnail_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/siphash.h"
#include "lib/text.h"
#include "media/image_codec.h"
#include "platform/folder_walk.h"

namespace quillet::media {

namespace fs = std::filesystem;

QUILLET_JSON_RECORD_DEFINE(CacheStats, field<&Self::files>("files"), field<&Self::bytes>("bytes"));
QUILLET_JSON_RECORD_DEFINE(ThumbnailCacheCleanup, field<&Self::removed_files>("removedFiles"),
                           field<&Self::removed_bytes>("removedBytes"),
                           field<&Self::remaining_files>("remainingFiles"),
                           field<&Self::remaining_bytes>("remainingBytes"));

namespace {

// invalidate_thumbnail visits just the folders named from these two lists; a size missing here
// would keep its pictures after an invalidation.
constexpr std::array<std::uint32_t, 3> kGridSizes = {128, 256, 512};
constexpr std::array<std::uint32_t, 3> kInspectorBuckets = {1024, 1600, 2048};

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Empty text passes, so callers check for a length of 16 first.
bool is_hex_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Least significant byte first on any machine, since the bytes are hashed: the value 1 in 4 bytes
// is 01 00 00 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The folder the cache's removals start from: the profile's, which holds it as
// "cache/thumbnails".
fs::path cache_walk_root(const fs::path& thumbnails_dir) { return thumbnails_dir.parent_path().parent_path(); }

// Regular files below the folder (links and folders passed over, unreadable
// entries skipped), each with its status.
template <class Visit>
void walk_cache_files(const fs::path& root, Visit visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // An error on opening or stepping ends the walk; files visited before it still count. A missing
  // root therefore visits nothing.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    const fs::file_status link_status = it->symlink_status(sec);
    if (sec || fs::is_directory(link_status) || fs::is_symlink(link_status)) continue;
    struct stat st {};
    // The status is taken before the visit, because the cleanup's visitor may delete the file and
    // still needs its size.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    visit(it->path(), st);
  }
}

}  // namespace

// Goes by the plain path, so links among the parent folders are followed, unlike in
// remove_cache_file.
void remove_file_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The root is found by stripping two path components, so thumbnails_dir must not end in a slash:
// parent_path would then strip only that slash.
bool remove_cache_file(const fs::path& thumbnails_dir, const fs::path& path) {
  return platform::remove_file_inside(cache_walk_root(thumbnails_dir), path) == 0;
}

std::optional<fs::path> existing_preview_file(const models::Asset& asset) {
  if (!asset.preview_path || asset.preview_path->empty()) return std::nullopt;
  fs::path preview(*asset.preview_path);
  if (!is_regular_file_quiet(preview)) return std::nullopt;
  return preview;
}

fs::path thumbnail_source_path(const models::Asset& asset) {
  if (asset.asset_type == models::AssetType::Image && lower_extension_of_str(asset.full_path) == "png")
    return fs::path(asset.full_path);
  if (auto preview = existing_preview_file(asset)) return *preview;
  return fs::path(asset.full_path);
}

std::string_view thumbnail_extension(const fs::path& source) {
  return lower_extension(source) == "png" ? "png" : "jpg";
}

std::optional<ThumbnailSourceFingerprint> thumbnail_source_fingerprint(const models::Asset& asset) {
  const bool has_preview = existing_preview_file(asset).has_value();
  // The enum's numeric value goes into the hash for assets without a preview, so renumbering
  // AssetType would change their keys.
  const auto type_code = static_cast<std::uint8_t>(asset.asset_type);
  const std::uint8_t kind = has_preview ? 1 : type_code;
  if (kind == 0) return std::nullopt;
  const fs::path source = thumbnail_source_path(asset);
  ThumbnailSourceFingerprint fp;
  fp.kind = kind;
  struct stat st {};
  // When stat fails the fingerprint is still returned, with size and modified both empty. stat
  // follows links, so the target's size and time are what count.
  if (::stat(source.c_str(), &st) == 0) {
    fp.size = static_cast<std::uint64_t>(st.st_size);
    fp.modified = FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
  std::string text = path_to_text(source);
  // With separators unified and case folded, Pics\A.JPG and pics/a.jpg yield the same text.
  std::replace(text.begin(), text.end(), '\\', '/');
  // Hash input only: the key must not change with the letter case a path is
  // written in; the file itself is named by the asset id.
  fp.path = unicode_lower(text);
  return fp;
}

// The stream is: optional tags, kind in 4 bytes, path, size, time. Tags and path end in FF, a byte
// UTF-8 text never contains, so they cannot run into what follows. Changing an order, width or tag
// gives the affected files new keys, and their existing pictures are no longer found.
std::string thumbnail_cache_key_input(const ThumbnailSourceFingerprint& fp) {
  std::string in;
  const std::string_view path = fp.path;
  if (path.size() >= 4) {
    // Tags depend on the ending, so changing one renews only the keys of that file type. The
    // comparisons are exact and rely on fp.path being lower-cased.
    if (ends_with(path, ".png")) {
      in.append("alpha-preserving-v2");
      in.push_back('\xFF');
    }
    for (std::string_view ext : {".jpg", ".jpeg", ".jpe", ".jfif", ".tif", ".tiff"}) {
      if (ends_with(path, ext)) {
        in.append("exif-orientation-v1");
        in.push_back('\xFF');
        break;
      }
    }
  }
  put_le(in, fp.kind, 4);
  in.append(path);
  in.push_back('\xFF');
  if (fp.size) {
    put_le(in, 1, 8);
    put_le(in, *fp.size, 8);
  } else {
    put_le(in, 0, 8);
  }
  // No time adds one zero byte, a time from 1970 on adds 12 bytes, and an earlier one adds a zero
  // byte and then 12.
  if (!fp.modified) {
    in.push_back('\0');
  } else if (fp.modified->seconds >= 0) {
    put_le(in, static_cast<std::uint64_t>(fp.modified->seconds), 8);
    put_le(in, fp.modified->nanoseconds, 4);
  } else {
    // The distance before 1970, as whole seconds and the nanoseconds left over.
    const std::uint64_t whole = static_cast<std::uint64_t>(-(fp.modified->seconds + 1));
    // whole is -(seconds + 1) because negating the smallest int64 would overflow. For seconds -2
    // and nanoseconds 250000000, which is 1.75 s before 1970, whole is 1, giving secs 1 and nanos
    // 750000000. With nanoseconds 0, secs would be 2.
    std::uint64_t secs = whole + 1;
    std::uint32_t nanos = 0;
    if (fp.modified->nanoseconds > 0) {
      secs = whole;
      nanos = 1'000'000'000u - fp.modified->nanoseconds;
    }
    in.push_back('\0');
    put_le(in, secs, 8);
    put_le(in, nanos, 4);
  }
  return in;
}

std::string thumbnail_cache_key(const ThumbnailSourceFingerprint& fingerprint) {
  const auto hash = siphash13_zero_key(thumbnail_cache_key_input(fingerprint));
  // Zero-padded to exactly 16 digits, the length by which remove_thumbnail_variants and
  // cache_file_asset_id recognise a key.
  return fmt::format("{:016x}", hash.value_or(0));
}

bool is_valid_cached_thumbnail(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const bool png = lower_extension(path) == "png";
  // The checks run from cheap to costly, so a PNG is decoded only after its size and dimensions
  // pass.
  if (st.st_size < (png ? 48 : 128)) return false;
  const auto dims = probe_image_dimensions(path);
  if (!dims || dims->width < 1 || dims->width > 512 || dims->height < 1 || dims->height > 512) return false;
  return !png || decode_image_file(path).ok();
}

void remove_thumbnail_variants(const fs::path& folder, std::string_view asset_id,
                               const std::optional<fs::path>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // The dot is part of the prefix, so a longer id that merely begins with this one does not match.
  const std::string prefix = std::string(asset_id) + ".";
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = path_to_text(it->path().filename());
    // 20 is the 16 key digits plus the 4 characters of the extension. Temporary names are longer
    // and stay untouched.
    if (name.size() != prefix.size() + 20 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!ends_with(name, ".jpg") && !ends_with(name, ".png")) continue;
    if (!is_hex_digits(std::string_view(name).substr(prefix.size(), 16))) continue;
    // Paths compare as text, so keep must be spelled with the same folder as the one passed in;
    // another spelling of the same file would not be spared.
    if (keep && it->path() == *keep) continue;
    (void)remove_cache_file(folder.parent_path(), it->path());
  }
}

bool is_cache_safe_asset_id(std::string_view asset_id) { return is_uuid_text(asset_id); }

void invalidate_thumbnail(const fs::path& thumbnails_dir, std::string_view asset_id) {
  // The id is about to become part of file paths, where separators or dots could lead out of the
  // folder.
  if (!is_cache_safe_asset_id(asset_id)) return;
  for (std::uint32_t size : kGridSizes) {
    const fs::path folder = thumbnails_dir / std::to_string(size);
    (void)remove_cache_file(thumbnails_dir, folder / (std::string(asset_id) + ".jpg"));
    remove_thumbnail_variants(folder, asset_id, std::nullopt);
  }
  for (std::uint32_t bucket : kInspectorBuckets)
    remove_thumbnail_variants(thumbnails_dir / ("inspector-" + std::to_string(bucket)), asset_id, std::nullopt);
}

CacheStats thumbnail_cache_stats(const fs::path& thumbnails_dir) {
  CacheStats stats;
  walk_cache_files(thumbnails_dir, [&](const fs::path&, const struct stat& st) {
    ++stats.files;
    stats.bytes = saturating_add(stats.bytes, static_cast<std::uint64_t>(st.st_size));
  });
  return stats;
}

std::optional<std::string> cache_file_asset_id(std::string_view name) {
  if (!ends_with(name, ".jpg") && !ends_with(name, ".png") && !ends_with(name, ".mp4")) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - 4);
  // a.0123456789abcdef.jpg and a.jpg both give a, while a.v2.jpg gives a.v2. A temporary name
  // keeps its .tmp part and so matches no plain asset id.
  const auto dot = rest.rfind('.');
  if (dot != std::string_view::npos && rest.size() - dot - 1 == 16 && is_hex_digits(rest.substr(dot + 1)))
    return std::string(rest.substr(0, dot));
  return std::string(rest);
}

ThumbnailCacheCleanup cleanup_thumbnail_cache_files(const fs::path& thumbnails_dir,
                                                    const std::unordered_set<std::string>& keep_ids,
                                                    std::chrono::system_clock::time_point now) {
  ThumbnailCacheCleanup out;
  const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  walk_cache_files(thumbnails_dir, [&](const fs::path& path, const struct stat& st) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string raw = path.filename().native();
    // A name that is not valid UTF-8 becomes empty, so it matches neither exception below and the
    // file is removed whatever its age.
    const std::string name = is_valid_utf8(raw) ? raw : std::string();
    const std::string ext = lower_extension_of_str(name);
    const bool media = ext == "jpg" || ext == "png" || ext == "mp4";
    const auto id = cache_file_asset_id(name);
    // A recent temporary file may still be waiting for its rename. One exactly 3600 seconds old no
    // longer counts as fresh.
    const bool fresh_temporary =
        name.find(".tmp.") != std::string::npos && (st.st_mtim.tv_sec > now_seconds - 3600);
    // An empty file goes even if its asset is kept. Ids are looked up as exact text, so keep_ids
    // must use the letter case of the file names.
    const bool kept_picture = media && size != 0 && id && keep_ids.count(*id) > 0;
    // The removal is attempted last, only when neither exception holds. A failed one counts as
    // remaining, so both counts together equal the files visited.
    if (!fresh_temporary && !kept_picture && remove_cache_file(thumbnails_dir, path)) {
      ++out.removed_files;
      out.removed_bytes = saturating_add(out.removed_bytes, size);
    } else {
      ++out.remaining_files;
      out.remaining_bytes = saturating_add(out.remaining_bytes, size);
    }
  });
  // Done after the walk so that folders it has just emptied can go too. Only direct children are
  // listed; deeper empty folders stay, and so does the folder holding them.
  const platform::UniqueFd folder = platform::open_folder_inside(cache_walk_root(thumbnails_dir), thumbnails_dir);
  std::vector<platform::FolderEntry> entries;
  if (folder && platform::list_folder_at(folder.get(), entries) == 0)
    for (const platform::FolderEntry& entry : entries)
      if (entry.type == fs::file_type::directory)
        (void)::unlinkat(folder.get(), entry.name.c_str(), AT_REMOVEDIR);  // only an empty folder goes
  return out;
}

}  // namespace quillet::media
