/*
 * Checks how a thumbnail gets its cache name and how cached files are accepted, replaced and
 * cleared. An asset becomes a fingerprint of its source (kind, lower-cased path, size, time), the
 * fingerprint becomes a tagged byte string and a 16-character key, and files named by id, key and
 * extension are what the removal and cleanup tests look for. Each test with files has its own
 * temporary folder, so no test relies on another. Inside a test the order matters, because later
 * expectations build on files and times set earlier.
 */
#include "media/thumbnail_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <set>

#include "lib/path_keys.h"
#include "media/media_test_support.h"

namespace quillet::media {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

models::Asset asset_of(const fs::path& file, models::AssetType type, std::optional<fs::path> preview = {}) {
  models::Asset a = asset_record(kId, file, type);
  if (preview) a.preview_path = preview->string();
  return a;
}

// Sets access and modification time in whole seconds. The file must exist already. A failed ASSERT
// leaves only this helper: the calling test is marked as failed but runs on.
void set_mtime(const fs::path& path, std::time_t seconds) {
  struct utimbuf times{seconds, seconds};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Lists one level, with subfolders included by name. A folder that cannot be opened gives an empty
// set rather than an exception.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

TEST(ThumbnailFingerprint, KindSourceAndKey) {
  TempDir dir;
  const fs::path png = dir / "Shot.PNG";
  const fs::path video = dir / "clip.mp4";
  const fs::path preview = dir / "clip.jpg";
  write_file(png, "png bytes");
  write_file(video, "video");
  write_file(preview, "preview");

  // A PNG image keeps its own file even with a preview; a video with a preview
  // is rendered from it as an image.
  auto png_fp = thumbnail_source_fingerprint(asset_of(png, models::AssetType::Image, preview));
  ASSERT_TRUE(png_fp);
  EXPECT_EQ(png_fp->kind, 1);
  EXPECT_EQ(png_fp->path, unicode_lower(png.string()));
  EXPECT_EQ(png_fp->size, 9u);
  auto video_fp = thumbnail_source_fingerprint(asset_of(video, models::AssetType::Video, preview));
  ASSERT_TRUE(video_fp);
  EXPECT_EQ(video_fp->kind, 1);
  EXPECT_EQ(video_fp->path, unicode_lower(preview.string()));
  EXPECT_EQ(thumbnail_source_fingerprint(asset_of(video, models::AssetType::Video))->kind, 2);
  // An Unknown asset without a preview has nothing to render and so no fingerprint; with a preview
  // it is rendered as an image, kind 1.
  EXPECT_FALSE(thumbnail_source_fingerprint(asset_of(video, models::AssetType::Unknown)));
  EXPECT_EQ(thumbnail_source_fingerprint(asset_of(video, models::AssetType::Unknown, preview))->kind, 1);

  // Letter case does not change the key; a new time or size does; a source that
  // cannot be read still gets one.
  EXPECT_EQ(thumbnail_cache_key(*thumbnail_source_fingerprint(asset_of("/Photos/A.PNG", models::AssetType::Image))),
            thumbnail_cache_key(*thumbnail_source_fingerprint(asset_of("/photos/a.png", models::AssetType::Image))));
  // Taken while the file still has the time of its writing, so the fixed time set next is sure to
  // differ.
  const std::string key = thumbnail_cache_key(*png_fp);
  EXPECT_EQ(key.size(), 16u);
  set_mtime(png, 1'000'000);
  const std::string touched = thumbnail_cache_key(*thumbnail_source_fingerprint(asset_of(png, models::AssetType::Image)));
  EXPECT_NE(touched, key);
  // Writing moves the modification time, so it is set back to 1,000,000 afterwards. Only the size,
  // 9 bytes before and 17 now, is left to change the key.
  write_file(png, "png bytes, longer");
  set_mtime(png, 1'000'000);
  EXPECT_NE(thumbnail_cache_key(*thumbnail_source_fingerprint(asset_of(png, models::AssetType::Image))), touched);
  auto missing = thumbnail_source_fingerprint(asset_of(dir / "gone.jpg", models::AssetType::Image));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->size);
  EXPECT_FALSE(missing->modified);
  EXPECT_EQ(thumbnail_cache_key(*missing).size(), 16u);
}

// The bytes stand in a fixed order: tag and 0xFF, kind in 4 bytes, path and 0xFF, then the size
// part and the time part. Numbers are little-endian.
TEST(ThumbnailKeyInput, TagsSizeAndTimesBeforeAndAfter1970) {
  ThumbnailSourceFingerprint fp;
  fp.kind = 1;
  fp.path = "/p/a.jpg";
  const std::string tag = std::string("exif-orientation-v1") + '\xFF';
  // The explicit length is needed because a plain literal would end at its first zero byte.
  const std::string head = tag + std::string("\x01\0\0\0", 4) + "/p/a.jpg\xFF";
  // An absent size takes 8 zero bytes, an absent time a single one.
  EXPECT_EQ(thumbnail_cache_key_input(fp), head + std::string(8, '\0') + std::string(1, '\0'));

  fp.size = 0x0102;
  fp.modified = FileTime{-2, 250'000'000};  // 1.75 s before 1970
  // A known size takes 16 bytes: a 1 in 8 bytes to mark it as present, then the size itself,
  // 0x0102 written as 02 01.
  const std::string size_bytes = std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x02\x01\0\0\0\0\0\0", 8);
  // A time before 1970 starts with a zero byte and is stored as its distance from 1970: -2 s plus
  // 0.25 s is -1.75 s, hence 1 and 750,000,000, which is 0x2CB41780 with its low byte first.
  const std::string before = std::string(1, '\0') + std::string("\x01\0\0\0\0\0\0\0", 8) +
                             std::string("\x80\x17\xB4\x2C", 4);  // 1 s and 750,000,000 ns
  EXPECT_EQ(thumbnail_cache_key_input(fp), head + size_bytes + before);

  fp.path = "/p/a.png";
  fp.modified = FileTime{3, 5};
  EXPECT_EQ(thumbnail_cache_key_input(fp).substr(0, 20), std::string("alpha-preserving-v2") + '\xFF');
  // Skips 20 bytes of tag, 4 of kind, 9 of path with its 0xFF and 16 of size. A time after 1970
  // has no leading zero byte, only 8 bytes of seconds and 4 of nanoseconds.
  EXPECT_EQ(thumbnail_cache_key_input(fp).substr(20 + 4 + 9 + 16),
            std::string("\x03\0\0\0\0\0\0\0", 8) + std::string("\x05\0\0\0", 4));
}

TEST(CachedThumbnailValidity, SizeHeaderAndDecode) {
  TempDir dir;
  const fs::path good_png = dir / "good.png";
  const fs::path good_jpg = dir / "good.jpg";
  const fs::path wide = dir / "wide.jpg";
  ASSERT_TRUE(save_png_image(filled(8, 8, {1, 2, 3, 255}), good_png).ok());
  ASSERT_TRUE(save_jpeg_image(filled(64, 64, {9, 9, 9}), good_jpg, 85).ok());
  // 513 is one past 512, the largest thumbnail bucket, so this file is refused although it is a
  // complete JPEG.
  ASSERT_TRUE(save_jpeg_image(filled(513, 2, {9, 9, 9}), wide, 85).ok());
  EXPECT_TRUE(is_valid_cached_thumbnail(good_png));
  EXPECT_TRUE(is_valid_cached_thumbnail(good_jpg));
  EXPECT_FALSE(is_valid_cached_thumbnail(wide));
  EXPECT_FALSE(is_valid_cached_thumbnail(dir / "missing.jpg"));

  const std::string png = read_file(good_png);
  const std::string jpg = read_file(good_jpg);
  write_file(dir / "short.png", png.substr(0, 47));
  write_file(dir / "short.jpg", jpg.substr(0, 127));
  // 48 bytes with a readable header, but the pixels are gone.
  write_file(dir / "cut.png", png.substr(0, 48));
  EXPECT_FALSE(is_valid_cached_thumbnail(dir / "short.png"));
  EXPECT_FALSE(is_valid_cached_thumbnail(dir / "short.jpg"));
  EXPECT_FALSE(is_valid_cached_thumbnail(dir / "cut.png"));
}

TEST(ThumbnailVariants, OnlyTheAssetsKeyedPicturesGo) {
  TempDir dir;
  // Near misses of the pattern: no key, a longer id, a "g" that is no hex digit, an upper-case
  // extension. The .png shows that upper-case hex digits do count as a key.
  for (const char* name : {"a.jpg", "ab.0123456789abcdef.jpg", "a.0123456789abcdeg.jpg", "a.0123456789ABCDEF.JPG",
                           "a.0123456789ABCDEF.png", "a.1111111111111111.jpg"})
    write_file(dir / name, "x");
  // The last argument names the one picture to keep although it matches the pattern.
  remove_thumbnail_variants(dir.path(), "a", dir / "a.1111111111111111.jpg");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.jpg", "ab.0123456789abcdef.jpg", "a.0123456789abcdeg.jpg",
                                                         "a.0123456789ABCDEF.JPG", "a.1111111111111111.jpg"}));
  remove_thumbnail_variants(dir.path(), "a", std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "a.1111111111111111.jpg"));
}

TEST(ThumbnailInvalidation, EveryFolderOfTheAssetAndNothingOutsideTheCache) {
  TempDir dir;
  const fs::path thumbs = dir / "cache" / "thumbnails";
  const std::string key = ".0123456789abcdef.jpg";
  // The comma expression creates the folder first and then yields the path to write.
  for (const char* folder : {"128", "256", "512", "inspector-1024", "inspector-1600", "inspector-2048"})
    write_file((fs::create_directories(thumbs / folder), thumbs / folder / (std::string(kId) + key)), "x");
  // Invalidation also takes the plain form without a key, which the variant removal above leaves
  // alone.
  write_file(thumbs / "256" / (std::string(kId) + ".jpg"), "old plain form");
  write_file(thumbs / "256" / "other.0123456789abcdef.jpg", "x");
  // An id that walks out of the cache must not name a file to delete.
  write_file(dir / "x.jpg", "outside");
  invalidate_thumbnail(thumbs, "../../x");
  EXPECT_TRUE(fs::exists(dir / "x.jpg"));

  invalidate_thumbnail(thumbs, kId);
  // Six keyed files and the plain one are gone; the other asset's file of one byte is left.
  EXPECT_EQ(thumbnail_cache_stats(thumbs), (CacheStats{1, 1}));
  EXPECT_TRUE(fs::exists(thumbs / "256" / "other.0123456789abcdef.jpg"));
}

TEST(ThumbnailCacheStats, CountsFilesBelowTheFolderButNotLinks) {
  TempDir dir;
  EXPECT_EQ(thumbnail_cache_stats(dir / "never-made"), (CacheStats{0, 0}));
  write_file((fs::create_directories(dir / "t" / "256" / "deep"), dir / "t" / "256" / "a.jpg"), "12345");
  write_file(dir / "t" / "256" / "deep" / "b.png", "123");
  // If the link were counted as its target, the result would be 3 files and 13 bytes instead of 2
  // and 8.
  fs::create_symlink(dir / "t" / "256" / "a.jpg", dir / "t" / "link.jpg");
  EXPECT_EQ(thumbnail_cache_stats(dir / "t"), (CacheStats{2, 8}));
}

TEST(ThumbnailCacheCleanup, KeepsPicturesOfCatalogAssetsAndFreshTemporaries) {
  TempDir dir;
  const fs::path thumbs = dir / "thumbs";
  fs::create_directories(thumbs / "128");
  fs::create_directories(thumbs / "512");
  // The same instant sets the file times and is handed to the cleanup, so the ages do not depend
  // on how long the test takes.
  const auto now = std::chrono::system_clock::now();
  const auto now_s = std::chrono::system_clock::to_time_t(now);
  write_file(thumbs / "512" / "x.0123456789abcdef.mp4", "video");
  write_file(thumbs / "512" / "x.jpg", "");                      // empty: removed
  write_file(thumbs / "512" / "x.notes", "z");                   // not a picture: removed
  write_file(thumbs / "128" / "y.jpg", "old");                   // not in the catalog
  write_file(thumbs / "512" / "x.aaaa.tmp.jpg", "fresh");        // a minute old: kept
  set_mtime(thumbs / "512" / "x.aaaa.tmp.jpg", now_s - 60);
  write_file(thumbs / "512" / "x.bbbb.tmp.jpg", "stale");        // two hours old: removed
  set_mtime(thumbs / "512" / "x.bbbb.tmp.jpg", now_s - 7200);

  const ThumbnailCacheCleanup result = cleanup_thumbnail_cache_files(thumbs, {"x"}, now);
  // Four files removed with 0 + 1 + 3 + 5 = 9 bytes, two left with 5 + 5 = 10.
  EXPECT_EQ(result, (ThumbnailCacheCleanup{4, 9, 2, 10}));
  EXPECT_EQ(names_in(thumbs / "512"), (std::set<std::string>{"x.0123456789abcdef.mp4", "x.aaaa.tmp.jpg"}));
  EXPECT_FALSE(fs::exists(thumbs / "128"));  // emptied, then removed

  EXPECT_EQ(cache_file_asset_id("a.0123456789ABCDEF.png"), "a");
  // "b" is no 16-digit hex key, so it counts as part of the id.
  EXPECT_EQ(cache_file_asset_id("a.b.jpg"), "a.b");
  EXPECT_EQ(cache_file_asset_id("a.0123456789abcdef.gif"), std::nullopt);
}

}  // namespace
}  // namespace quillet::media
