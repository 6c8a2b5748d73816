/*
 * Makes real proxies with the real image and video tools and compares three things: the file on
 * disk, its row in automation_proxies and the outcome returned. A create call turns an asset's id,
 * size, modification time, type and profile version into a key, and the key names both the file
 * and the title written into it. The tests lean on that: the same source must lead back to the
 * same name, a touched one to a new name. Steps within a test build on the rows and files left by
 * earlier steps, so their order matters. The last test fills the table by hand and prunes it.
 */
#include "media/proxy_store/ai_media_proxy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <regex>

#include "db/automation_v2/automation_proxies.h"
#include "db/job_rows.h"
#include "db/repository/repository_test_support.h"
#include "lib/sha256.h"
#include "lib/text.h"
#include "media/media_test_support.h"
#include "media/probe.h"
#include "services/run_keeper.h"

namespace quillet::media::proxy_store {
namespace {

using db::testing::exec_ok;
using db::testing::int_of;
using db::testing::ok;
using db::testing::text_of;
using media::test::decode_ok;
using media::test::ffmpeg_make;
using media::test::filled;
using media::test::run_ok;
using media::test::write_script;
namespace fs = std::filesystem;

// asset_of gives this one id to every asset, so between two of its assets only the size, time,
// type and version can make the keys differ.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

models::Asset asset_of(const fs::path& file, models::AssetType type) {
  return media::test::asset_record(kId, file, type);
}

class AiMediaProxyTest : public db::testing::RepositoryFixture {
 protected:
  // The empty stop token can never be stopped. A test of cancelling calls create_ai_media_proxy
  // itself with its own token.
  Result<ProxyOutcome> create(const models::Asset& asset) { return create_ai_media_proxy(services(), asset, {}); }
  fs::path proxies() { return dir_ / "cache" / "automation-proxies"; }
  // The comma expression makes the folder while the fixture is being constructed, so a test body
  // can write sources at once. It relies on dir_ belonging to the base class, which is constructed
  // first.
  fs::path media_ = (fs::create_directories(dir_ / "media"), dir_ / "media");
};

TEST(ProxyNames, KeyTimeAndMarker) {
  // All nine digits of the nanoseconds stay, trailing zeros too. The text is hashed into the key,
  // so a shorter spelling of the same moment would name a different proxy.
  EXPECT_EQ(rfc3339_utc_nanos(1714979289, 123456700), "2024-05-06T07:08:09.123456700Z");
  EXPECT_EQ(proxy_profile_version(models::AssetType::Image), 4);
  EXPECT_EQ(proxy_profile_version(models::AssetType::Vector), 5);
  // The hashed bytes in order: the id, a zero byte, 5 as eight little-endian bytes, the time text,
  // one type byte (2 for Video) and 5 again in eight bytes. The lengths are given because a plain
  // C string would end at its first zero. Changing this layout changes the name of every proxy.
  std::string in = std::string("a") + '\0' + std::string("\x05\0\0\0\0\0\0\0", 8) + "T" + '\x02' +
                   std::string("\x05\0\0\0\0\0\0\0", 8);
  const std::string key = proxy_key("a", 5, "T", models::AssetType::Video, 5);
  EXPECT_EQ(key, sha256_hex(in));
  // Only the first 32 of the key's 64 hex digits go into the name.
  EXPECT_EQ(proxy_title_marker(key, "mp4"), "QL-PROXY-" + key.substr(0, 32) + ".mp4");
}

TEST_F(AiMediaProxyTest, PhotoMadeThenReusedThenRemadeWhenGoneOrChanged) {
  const fs::path photo = media_ / "photo.jpg";
  ASSERT_TRUE(media::save_jpeg_image(filled(4000, 3000, {90, 140, 30}), photo, 80).ok());
  const models::Asset asset = asset_of(photo, models::AssetType::Image);

  auto first = create(asset);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->reused);
  const fs::path proxy = first->proxy.proxy_path;
  EXPECT_EQ(proxy.parent_path(), proxies());
  EXPECT_TRUE(std::regex_match(proxy.filename().string(), std::regex("QL-PROXY-[0-9a-f]{32}\\.jpg")));
  EXPECT_EQ(first->proxy.identity_token, proxy.filename().string());
  const media::Raster picture = decode_ok(proxy);
  // The longer side comes down from 4000 to 2048, and 3000 * 2048 / 4000 = 1536 keeps the shape.
  EXPECT_EQ(picture.width, 2048u);
  EXPECT_EQ(picture.height, 1536u);
  // With -s3 ExifTool prints the bare value and a newline, so the output can be compared whole.
  auto title = run_tool(media::test::tool_path("exiftool"), {"-s3", "-XMP-dc:Title", proxy.native()}, std::stop_token(), "cancelled");
  ASSERT_TRUE(title.ok());
  EXPECT_EQ(title->stdout_bytes, proxy.filename().string() + "\n");
  // Writing the title changes the file, so the row's size has to be measured after that step to
  // match what is on disk.
  EXPECT_EQ(int_of(db_, "SELECT proxy_size FROM automation_proxies"), static_cast<std::int64_t>(fs::file_size(proxy)));

  // Backdated so that the touch made by a reuse shows; two calls in quick succession might
  // otherwise store the same time.
  exec_ok(db_, "UPDATE automation_proxies SET last_used_at_utc='2000-01-01T00:00:00+00:00'");
  auto second = create(asset);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->proxy.id, first->proxy.id);
  EXPECT_NE(text_of(db_, "SELECT last_used_at_utc FROM automation_proxies"), "2000-01-01T00:00:00+00:00");

  // A proxy deleted by hand, or a row that is not ready, is made again.
  fs::remove(proxy);
  // The row still says ready here, so a ready row alone is not enough for reuse: its file must
  // exist as well.
  auto remade = create(asset);
  ASSERT_TRUE(remade.ok()) << remade.error();
  EXPECT_FALSE(remade->reused);
  EXPECT_TRUE(fs::exists(proxy));
  // The opposite case: the file is there, but the row's state forbids reuse.
  exec_ok(db_, "UPDATE automation_proxies SET state='failed'");
  EXPECT_FALSE(create(asset)->reused);

  // A touched source is a new revision: new key, new file, and the old row stays.
  struct utimbuf times{1'000'000, 1'000'000};
  // Only the times change, not the bytes or the size, so the new key comes from the modification
  // time alone.
  ASSERT_EQ(::utime(photo.c_str(), &times), 0);
  auto touched = create(asset);
  ASSERT_TRUE(touched.ok()) << touched.error();
  EXPECT_NE(touched->proxy.id, first->proxy.id);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM automation_proxies"), 2);
}

TEST_F(AiMediaProxyTest, SmallPhotoKeptAndFailuresReported) {
  const fs::path photo = media_ / "small.png";
  ASSERT_TRUE(media::save_png_image(filled(1000, 800, {1, 2, 3}), photo).ok());
  auto small = create(asset_of(photo, models::AssetType::Image));
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(decode_ok(small->proxy.proxy_path).width, 1000u);

  EXPECT_EQ(create(asset_of(photo, models::AssetType::Unknown)).error(), "automation.unknown_media_type");
  // rfind with position 0 asks whether the error begins with this code; what follows the bar is
  // left open.
  EXPECT_EQ(create_ai_media_proxy(services(), asset_of(media_ / "gone.jpg", models::AssetType::Image), {})
                .error()
                .rfind("quillet:fileMissing|", 0),
            0u);
  std::stop_source stop;
  stop.request_stop();
  // This photo already has a usable proxy from above, and the stop still wins over reusing it.
  EXPECT_EQ(create_ai_media_proxy(services(), asset_of(photo, models::AssetType::Image), stop.get_token()).error(),
            "quillet:automationPreparationCancelled");
  // A proxy that cannot be made is named with the cause.
  const fs::path nowhere = dir_ / "no-such-folder" / "proxy.jpg";
  // The encoder does not create the missing parent folder; it passes on the system's cause along
  // with the path.
  EXPECT_EQ(encode_raster_proxy(photo, nowhere, {}).error(),
            "automation.image_create: " + nowhere.string() + ": No such file or directory (os error 2)");

  // ExifTool that writes but reads back something else: nothing is kept.
  const fs::path fake = write_script(dir_ / "bin" / "exiftool",
                                     "case \"$1\" in -s3) echo 'QL-PROXY-other';; esac\nexit 0");
  // Only the ExifTool lookup is answered. The script exits 0 for every call, so the write seems to
  // succeed, and just the -s3 read back gives the wrong title away.
  services().tools().get_env = [fake](const std::string& name) -> std::optional<std::string> {
    if (name == "QUILLET_EXIFTOOL_PATH") return fake.string();
    return std::nullopt;
  };
  // Without this the next call would reuse the file and never run the script.
  fs::remove(small->proxy.proxy_path);
  auto unverified = create(asset_of(photo, models::AssetType::Image));
  ASSERT_FALSE(unverified.ok());
  // The source is unchanged, so the key and therefore the expected token are those of the first
  // proxy.
  EXPECT_EQ(unverified.error(),
            "automation.xmp_verify_failed: expected " + small->proxy.identity_token + ", got QL-PROXY-other");
  EXPECT_FALSE(fs::exists(small->proxy.proxy_path));
}

// The catalog refuses the proxy's row: the proxy is used all the same, and by a
// second caller while the first holds it; once the row can land it does, and a
// proxy whose row never lands goes with its last hold. A refused touch of a
// stored row is ignored.
TEST_F(AiMediaProxyTest, AProxyWhoseRowIsRefusedIsUsedAndGoesWithItsLastHoldUnlessItLands) {
  // RAISE(ABORT) makes the chosen statement fail as a full disk would, while reads and other
  // statements go on working. The name is kept so that the trigger can be dropped later.
  const auto refuse = [this](const char* name, const char* event) {
    exec_ok(db_, fmt::format("CREATE TRIGGER {} BEFORE {} ON automation_proxies "
                             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                             name, event));
  };
  const auto rows = [this] { return int_of(db_, "SELECT count(*) FROM automation_proxies"); };
  std::vector<models::Asset> assets;
  for (const char* name : {"lands", "lost"}) {
    const fs::path photo = media_ / (std::string(name) + ".jpg");
    // The blue value is 0 for the first photo and 90 for the second, and each has its own id, so
    // the two cannot share a proxy.
    ASSERT_TRUE(media::save_jpeg_image(filled(64, 48, {90, 140, static_cast<std::uint8_t>(assets.size() * 90)}), photo,
                                       80)
                    .ok());
    assets.push_back(media::test::asset_record(std::string(name) + "-id", photo, models::AssetType::Image));
  }
  refuse("refuse_row", "INSERT");
  auto made = create(assets[0]);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_FALSE(made->reused);
  const fs::path proxy = made->proxy.proxy_path;
  EXPECT_TRUE(fs::is_regular_file(proxy));
  EXPECT_EQ(rows(), 0);
  auto again = create(assets[0]);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->reused);
  // There are no rows at this point, so the second caller cannot have got this record from the
  // catalog; it equals the first one in full.
  EXPECT_EQ(again->proxy, made->proxy);
  made->hold.reset();
  EXPECT_TRUE(fs::is_regular_file(proxy)) << "removed while held";

  // The trigger is still in place, and this proxy has a single hold, so dropping it removes the
  // file at once.
  auto lost = create(assets[1]);
  ASSERT_TRUE(lost.ok()) << lost.error();
  const fs::path lost_proxy = lost->proxy.proxy_path;
  lost->hold.reset();
  EXPECT_FALSE(fs::exists(lost_proxy)) << "a file that no row names is left";

  exec_ok(db_, "DROP TRIGGER refuse_row");
  // Settling stores the row that was refused earlier. One row results, not two, because the lost
  // proxy was given up before this.
  services().run_keeper().settle();
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(text_of(db_, "SELECT proxy_path FROM automation_proxies"), proxy.string());
  // This is the last hold, but a row names the file now, so it stays.
  again->hold.reset();
  EXPECT_TRUE(fs::is_regular_file(proxy));

  refuse("refuse_touch", "UPDATE");
  auto hit = create(assets[0]);
  ASSERT_TRUE(hit.ok()) << hit.error();
  EXPECT_TRUE(hit->reused);
  hit->hold.reset();
  EXPECT_TRUE(fs::is_regular_file(proxy));
}

// What a killed ExifTool left beside the proxy's name: a file of its own is cleared
// before the marker is written; one that stays fails the proxy with why.
TEST_F(AiMediaProxyTest, ALeftoverOfAKilledExifToolIsClearedBeforeTheMarkerIsWritten) {
  const fs::path photo = media_ / "photo.jpg";
  ASSERT_TRUE(media::save_jpeg_image(filled(64, 48, {10, 20, 30}), photo, 80).ok());
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  // Worked out from stat alone, to know the proxy's name before it exists. The time must carry its
  // nanoseconds, and the 4 must follow proxy_profile_version for images, or the leftover would be
  // put beside the wrong name.
  const std::string key = proxy_key(kId, static_cast<std::uint64_t>(st.st_size),
                                    rfc3339_utc_nanos(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)),
                                    models::AssetType::Image, 4);
  const fs::path target = proxies() / proxy_title_marker(key, "jpg");
  const fs::path leftover = target.string() + "_exiftool_tmp";
  fs::create_directories(proxies());

  // A folder under the temporary's name stands for a leftover that may not be cleared.
  fs::create_directory(leftover);
  auto blocked = create(asset_of(photo, models::AssetType::Image));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "automation.xmp_write_failed: " + leftover.string() +
                                 ": ExifTool's temporary file is in the way of writing " + target.string() +
                                 " and is not a regular file");
  EXPECT_FALSE(fs::exists(target));
  fs::remove(leftover);

  media::test::write_file(leftover, "half a proxy");
  auto made = create(asset_of(photo, models::AssetType::Image));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(fs::path(made->proxy.proxy_path), target);
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(AiMediaProxyTest, VideoFitsIntoTheBoxAndIsNeverEnlarged) {
  const fs::path portrait = media_ / "portrait.mp4";
  const fs::path small = media_ / "small.mp4";
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=1080x1920:rate=10:duration=0.3", "-pix_fmt", "yuv420p",
               portrait.native()});
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=10:duration=0.3", "-pix_fmt", "yuv420p",
               small.native()});
  // The portrait's longer side goes from 1920 to 1280, a factor of two thirds, which takes 1080 to
  // 720. The small one already fits and keeps its size.
  for (auto [file, w, h] : {std::tuple{portrait, 720, 1280}, std::tuple{small, 640, 360}}) {
    auto made = create(asset_of(file, models::AssetType::Video));
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(fs::path(made->proxy.proxy_path).extension(), ".mp4");
    auto probe = media::probe_media(services().tools(), made->proxy.proxy_path, models::AssetType::Video, std::stop_token());
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->width, w);
    EXPECT_EQ(probe->height, h);
    exec_ok(db_, "DELETE FROM automation_proxies");
  }
  // Pins the number of ffmpeg arguments, so an option added or dropped has to be changed here too.
  EXPECT_EQ(video_proxy_args("/in.mov", "/out.tmp").size(), 28u);
}

TEST_F(AiMediaProxyTest, PruningSparesActiveJobsAndDropsOldOrOverLimit) {
  const auto now = std::chrono::system_clock::now();
  // Each file holds one byte whatever size its row claims, so the totals below show that sizes are
  // summed from the rows, not read from disk.
  auto put = [&](const std::string& id, const std::string& last_used, std::int64_t size) {
    const fs::path file = proxies() / (id + ".jpg");
    media::test::write_file((fs::create_directories(proxies()), file), "x");
    AutomationProxy row{id,       "asset-" + id, 1,       "t",       models::AssetType::Image, 4, "tok-" + id,
                        file.string(), size,     "ready", last_used, last_used,               std::nullopt};
    ok(db::upsert_automation_proxy(pool(), row));
    return file;
  };
  const fs::path old = put("old", "2000-01-01T00:00:00+00:00", 10);
  const fs::path active = put("active", "2000-01-02T00:00:00+00:00", 20);
  // A time that cannot be parsed counts as old rather than as fresh.
  const fs::path garbled = put("garbled", "yesterday", 5);
  // Ends in Z where the others have +00:00. Surviving the age pass shows that this form is parsed
  // too.
  const fs::path fresh = put("fresh", db::testing::text_of(db_, "SELECT strftime('%Y-%m-%dT%H:%M:%SZ','now')"), 7);
  db::testing::add_automation_job(db_, "j", {.state = "running"});
  // The item points at the proxy by its file path. This is what spares it, for by its age it would
  // go.
  db::testing::add_automation_job_item(db_, "j", "i", {.state = "queued", .proxy = active.string()});
  // An outside file named by a row is never touched.
  const fs::path outside = media_ / "outside.jpg";
  media::test::write_file(outside, "keep me");
  AutomationProxy stray{"stray", "s", 1, "t", models::AssetType::Image, 4, "tok-s", outside.string(), 3, "ready",
                        "1999-01-01T00:00:00+00:00", "1999-01-01T00:00:00+00:00", std::nullopt};
  ok(db::upsert_automation_proxy(pool(), stray));

  // Five rows: 10 + 20 + 5 + 7 + 3 = 45.
  EXPECT_EQ(ok(automation_proxy_cache_stats(pool(), 100)), (AutomationProxyStats{0, 5, 45, 100}));
  const CacheCleanupResult by_age = ok(prune_ai_media_proxies(pool(), proxies(), 1000, 30, now));
  // Old, garbled and stray go: 3 rows and 10 + 5 + 3 = 18 bytes. The stray row is dropped and
  // counted though its file stays. Active and fresh remain, 20 + 7 = 27. The limit of 1000 plays
  // no part here.
  EXPECT_EQ(by_age, (CacheCleanupResult{0, 3, 18, 0, 2, 27}));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(garbled));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(active));
  EXPECT_TRUE(fs::exists(fresh));

  const CacheCleanupResult by_size = ok(prune_ai_media_proxies(pool(), proxies(), 0, 30, now));
  // A limit of 0 asks for everything to go. Fresh goes with its 7 bytes, while the active job's 20
  // stay even though that leaves the cache over its limit.
  EXPECT_EQ(by_size, (CacheCleanupResult{0, 1, 7, 0, 1, 20}));
  EXPECT_TRUE(fs::exists(active));
  EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
}  // namespace quillet::media::proxy_store
