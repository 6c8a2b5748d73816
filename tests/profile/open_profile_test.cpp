/*
 * Drives the opening of a profile from lock to upgraded data: take the lock, refuse data from a
 * newer format, back up what is older, write a marker, migrate the catalog and settings, then
 * remove the marker. A marker that survives blocks later opens and names the backup to restore.
 * The tests build profiles at chosen versions, open them, and inspect the files left on disk. Two
 * of them fork, because a second process and a sudden death can't be shown within one. The last
 * test covers the text shown to the user when opening fails.
 */
#include "profile/open_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/db_test_support.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "platform/test_support.h"
#include "profile/profile_backup.h"
#include "profile/profile_restore.h"
#include "profile/profile_test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// What stat tells about a file at one moment; equal stamps before and after a call are taken to
// mean that the file was not rewritten.
struct Stamp {
  bool exists = false;
  struct timespec mtime {};
  off_t size = 0;
  // Compares nanoseconds too, since a rewrite within the same second could keep the size.
  bool operator==(const Stamp& o) const {
    return exists == o.exists && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           size == o.size;
  }
};

Stamp stamp(const fs::path& p) {
  struct stat st {};
  // A file that can't be read by stat gives the default stamp, so two missing files compare equal.
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true, st.st_mtim, st.st_size};
}

class OpenProfileTest : public ::testing::Test {
 protected:
  // Must be declared before profile, whose initialiser uses it.
  test::TempDir tmp;
  fs::path profile = tmp / "profile";
  void SetUp() override { fs::create_directories(profile); }
};

TEST_F(OpenProfileTest, NewProfileGetsACatalogWithoutBackupOrMarker) {
  auto lock = open_profile(test::real_file_io(), profile);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(fs::exists(profile / ".profile.lock"));
  // 6 is the current catalog version, the one upgrades lead to.
  EXPECT_EQ(test::catalog_version(profile), 6);
  // There was no earlier data, so there is nothing to back up and no upgrade to mark.
  EXPECT_FALSE(fs::exists(profile / "backups"));
  EXPECT_FALSE(fs::exists(profile / "upgrade-pending.json"));
  EXPECT_FALSE(fs::exists(profile / "settings.json"));
}

TEST_F(OpenProfileTest, CurrentProfileIsOpenedWithoutWritingAnything) {
  test::make_catalog(profile);
  write_text(profile / "settings.json", R"({"FormatVersion":1,"Language":"uk"})");
  // Both stamps are taken after the setup has written its files and before the open, so that only
  // the open could change them.
  Stamp catalog = stamp(test::catalog_of(profile));
  Stamp settings = stamp(profile / "settings.json");
  auto lock = open_profile(test::real_file_io(), profile);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(stamp(test::catalog_of(profile)), catalog);
  EXPECT_EQ(stamp(profile / "settings.json"), settings);
  EXPECT_FALSE(fs::exists(profile / "backups"));
}

TEST_F(OpenProfileTest, OlderSettingsAreBackedUpAndUpgradedInPlace) {
  test::make_catalog(profile);
  // No FormatVersion marks these settings as older. "Cloud" and "cloud" are separate keys, and
  // updateChannel must go from both while the other members stay.
  write_text(profile / "settings.json",
             R"({"Language":"en","Cloud":{"autoCheckAppUpdates":false,"updateChannel":"beta"},)"
             R"("cloud":{"updateChannel":"x","keep":1}})");
  auto lock = open_profile(test::real_file_io(), profile);
  ASSERT_TRUE(lock) << lock.error();
  // The whole text is compared, so key order, indentation and the place of the added FormatVersion
  // at the end are all fixed.
  EXPECT_EQ(read_text(profile / "settings.json"),
            "{\n  \"Language\": \"en\",\n  \"Cloud\": {\n    \"autoCheckAppUpdates\": false\n  },\n"
            "  \"cloud\": {\n    \"keep\": 1\n  },\n  \"FormatVersion\": 1\n}");
  EXPECT_FALSE(fs::exists(profile / "upgrade-pending.json"));
  // Settings alone being old is enough for a backup, and one open makes just one.
  ASSERT_EQ(test::list_dir(profile / "backups").size(), 1u);
  fs::path backup = profile / "backups" / test::list_dir(profile / "backups")[0];
  auto manifest = verify_profile_backup(backup);
  ASSERT_TRUE(manifest) << manifest.error();
  // The backup holds the settings as they were before.
  EXPECT_NE(read_text(backup / "settings.json").find("updateChannel"), std::string::npos);
}

TEST_F(OpenProfileTest, OlderCatalogIsBackedUpAndMigrated) {
  test::make_catalog(profile, 1);
  auto lock = open_profile(test::real_file_io(), profile);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(test::catalog_version(profile), 6);
  EXPECT_FALSE(fs::exists(profile / "upgrade-pending.json"));
  fs::path backup = profile / "backups" / test::list_dir(profile / "backups").at(0);
  // The backup was taken before the migration, so it still records version 1 while the live
  // catalog is at 6.
  EXPECT_EQ(verify_profile_backup(backup)->database_version, 1);
}

TEST_F(OpenProfileTest, NewerSettingsAreRefusedAndNothingIsWritten) {
  // One above the current settings version, which is 1.
  write_text(profile / "settings.json", R"({"FormatVersion":2})");
  auto lock = open_profile(test::real_file_io(), profile);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "quillet:profileNewer");
  // The refusal comes before a catalog is created: even the data folder is absent.
  EXPECT_FALSE(fs::exists(profile / "data"));
  EXPECT_FALSE(fs::exists(profile / "backups"));
  // The lock was let go.
  EXPECT_TRUE(lock_profile(test::real_file_io(), profile));
}

TEST_F(OpenProfileTest, FailedMigrationLeavesTheMarkerAndLaterOpensAreRefused) {
  test::make_catalog(profile, 1);
  {
    // A dangling reference: the migration's foreign-key check refuses it.
    auto conn = test::open_catalog_file(profile);
    // With enforcement on, SQLite would reject the insert below, and the broken reference could
    // not be set up.
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys=OFF"));
    ASSERT_TRUE(conn.exec(
        "INSERT INTO destination_job_items(id, job_id, asset_id, state, created_at_utc, "
        "updated_at_utc) VALUES ('i', 'missing-job', 'a', 'queued', '', '')"));
  }
  auto first = open_profile(test::real_file_io(), profile);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "quillet:profileUpgrade|Foreign-key check failed before migration");
  // The marker stays although the catalog is still at version 1: a failed upgrade is not retried
  // without a recovery.
  EXPECT_TRUE(fs::exists(profile / "upgrade-pending.json"));
  EXPECT_EQ(test::catalog_version(profile), 1);

  // Meets the marker this time, not the foreign-key check, so the message differs. It also shows
  // that the failed open released its lock, or the answer would be profileInUse.
  auto second = open_profile(test::real_file_io(), profile);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "quillet:profileUpgrade|An interrupted upgrade requires verified backup recovery: " +
                (profile / "upgrade-pending.json").string());
}

TEST_F(OpenProfileTest, SecondProcessGetsProfileInUse) {
  auto lock = open_profile(test::real_file_io(), profile);
  ASSERT_TRUE(lock) << lock.error();
  // The parent keeps its lock in scope while the child tries the same folder.
  pid_t pid = ::fork();
  // The child reports through its exit status and leaves with _exit, so it runs neither the
  // parent's destructors nor the rest of the test program.
  if (pid == 0) {
    auto other = open_profile(test::real_file_io(), profile);
    ::_exit(!other && coded_error_code(other.error()) == "profileInUse" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status to read, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The upgrade is killed for real part-way; the profile it leaves must name a backup
// that verifies and restores into a profile that opens with the original data.
TEST_F(OpenProfileTest, KilledUpgradeIsRecoveredFromTheMarkersBackup) {
  // Version 2 and settings without FormatVersion make both parts old, so the upgrade passes
  // through every stage listed below.
  test::make_catalog(profile, 2);
  {
    auto conn = test::open_catalog_file(profile);
    db::testing::add_asset(conn, "asset-1", {.path = "/photos/one.jpg"});
  }
  const std::string settings = R"({"Language":"en","ThumbnailSize":200})";
  write_text(profile / "settings.json", settings);

  for (std::string stage : {"marker-written", "catalog-migrated", "settings-upgraded"}) {
    SCOPED_TRACE(stage);
    test::TempDir run;
    fs::path victim = run / "victim";
    // Every stage starts from a fresh copy, so damage from one kill can't reach the next.
    fs::copy(profile, victim, fs::copy_options::recursive);

    // The child writes one byte here when it has reached the stage, so the parent kills it at a
    // known point without guessing at timings.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      OpenProfileOptions options;
      options.on_stage = [&](std::string_view at) {
        if (at != stage) return;
        char c = 'k';
        (void)!::write(ready[1], &c, 1);
        // Holds the upgrade at this stage until SIGKILL arrives. The loop is there because pause
        // returns after a handled signal.
        for (;;) ::pause();
      };
      (void)open_profile(test::real_file_io(), victim, options);
      ::_exit(3);  // the upgrade ran to its end: the test fails below
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end, so if the child exits early the read returns 0
    // instead of blocking for ever.
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the child finished without reaching the stage";
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Shows that the kill ended the child. Waiting for it also matters for the next open, since a
    // child still alive would hold the profile's lock.
    ASSERT_TRUE(WIFSIGNALED(status));

    // The next open refuses and names the marker...
    auto reopened = open_profile(test::real_file_io(), victim);
    // Holds for the last stage as well: even with catalog and settings both upgraded, the marker's
    // presence alone is enough to refuse.
    ASSERT_FALSE(reopened);
    EXPECT_NE(reopened.error().find("upgrade-pending.json"), std::string::npos) << reopened.error();

    // ...which names a backup that verifies...
    auto marker = json::parse_json_value(read_text(victim / "upgrade-pending.json"));
    ASSERT_TRUE(marker) << marker.error();
    // The marker records its own format and the versions the upgrade was heading for: catalog 6,
    // settings 1.
    EXPECT_EQ(marker->find("formatVersion")->as_u64(), 1u);
    EXPECT_EQ(marker->find("targetSchema")->as_u64(), 6u);
    EXPECT_EQ(marker->find("targetSettings")->as_u64(), 1u);
    fs::path backup = marker->find("backup")->as_string();
    auto manifest = verify_profile_backup(backup);
    ASSERT_TRUE(manifest) << manifest.error();
    // Still 2 at every stage, even where the victim's own catalog had already been migrated.
    EXPECT_EQ(manifest->database_version, 2);

    // ...and restores into a profile that opens, upgraded, with the user's data.
    fs::path recovered = run / "recovered";
    // Restores into a new folder beside the victim, which is not repaired in place.
    auto restored = restore_profile_backup(test::real_file_io(), backup, recovered);
    ASSERT_TRUE(restored) << restored.error();
    // The restored data are old again, so this open runs the full upgrade from version 2, this
    // time to its end.
    auto opened = open_profile(test::real_file_io(), recovered);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(test::catalog_version(recovered), 6);
    auto conn = test::open_catalog_file(recovered);
    EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM assets WHERE id='asset-1'"), 1);
    // The space after the colon was not in the original text, so the match shows that the value
    // survived and that the settings were rewritten by the upgrade.
    EXPECT_NE(read_text(recovered / "settings.json").find("\"ThumbnailSize\": 200"), std::string::npos);
    EXPECT_FALSE(fs::exists(recovered / "upgrade-pending.json"));
  }
}

TEST(TranslateStartupError, LanguageCodeAndDetail) {
  test::TempDir tmp;
  const std::string en_in_use =
      "This Quillet profile is already open. Close the other instance before upgrading or "
      "restoring data.";
  const std::string uk_in_use =
      "Цей профіль Quillet вже відкрито. Закрийте інший екземпляр перед оновленням або "
      "відновленням даних.";
  const std::string err = "quillet:profileInUse|Resource temporarily unavailable (os error 11)";
  // The message is followed by a blank line, the profile folder and the detail found after the
  // bar.
  const std::string tail = "\n\n" + tmp.path().string() + "\nResource temporarily unavailable (os error 11)";

  // No settings file: Ukrainian.
  EXPECT_EQ(translate_startup_error(tmp.path(), err), uk_in_use + tail);
  write_text(tmp / "settings.json", R"({"Language":"en"})");
  EXPECT_EQ(translate_startup_error(tmp.path(), err), en_in_use + tail);
  // Only the exact key "Language" with the exact value "en" selects English. Another language, a
  // different case in key or value, or a file that does not parse leads to Ukrainian.
  for (std::string other : {R"({"Language":"ru"})", R"({"language":"en"})", R"({"Language":"EN"})",
                            "not json"}) {
    write_text(tmp / "settings.json", other);
    EXPECT_EQ(translate_startup_error(tmp.path(), err), uk_in_use + tail) << other;
  }

  // Puts English back, since the loop above left a file that is not JSON.
  write_text(tmp / "settings.json", R"({"Language":"en"})");
  const std::string upgrade =
      "Application data could not be upgraded. Restore a verified backup before retrying.";
  // No prefix and no bar: the whole text is the code; unknown codes fall back.
  EXPECT_EQ(translate_startup_error(tmp.path(), "profileNewer"),
            "These data were created by a newer Quillet format. Use a compatible version; no data "
            "were changed.\n\n" +
                tmp.path().string() + "\n");
  // dbOpen has no text of its own and gets the general upgrade message, but its detail is still
  // shown.
  EXPECT_EQ(translate_startup_error(tmp.path(), "quillet:dbOpen|disk I/O error"),
            upgrade + "\n\n" + tmp.path().string() + "\ndisk I/O error");
  // settingsWrite has its own message, so the general one must not replace it.
  EXPECT_EQ(translate_startup_error(tmp.path(), "quillet:settingsWrite|x"),
            "Could not save the settings file\n\n" + tmp.path().string() + "\nx");
}

}  // namespace
}  // namespace quillet
