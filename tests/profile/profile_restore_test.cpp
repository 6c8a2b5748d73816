/*
 * Fills a source profile folder, backs it up with the profile lock taken first, restores the
 * backup into another folder under the same temporary root, and checks what arrived there. A
 * restore verifies the backup and the target before it writes, so the refusal cases check both the
 * error text and that the target is untouched. Files come back as they were, but unfinished
 * deliveries in the catalog come back stopped. The restore leaves the catalog at its stored
 * version; open_profile then upgrades it, so the version has to be read on both sides of that
 * call.
 */
#include "profile/profile_restore.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "db/job_rows.h"
#include "lib/errors.h"
#include "platform/test_support.h"
#include "profile/open_profile.h"
#include "profile/profile_backup.h"
#include "profile/profile_lock.h"
#include "profile/profile_test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

class ProfileRestoreTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Built from tmp, so it has to stay declared after it: members are initialized in declaration
  // order.
  fs::path profile = tmp / "profile";
  void SetUp() override { fs::create_directories(profile); }

  // Takes the lock before the copy, as a local that lives until the return. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value; after a failed backup the
  // caller goes on with an empty path.
  fs::path backup() {
    auto lock = lock_profile(test::real_file_io(), profile);
    EXPECT_TRUE(lock) << lock.error();
    auto r = backup_profile(test::real_file_io(), profile);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(fs::path());
  }
};

TEST_F(ProfileRestoreTest, RestoresIntoAMissingOrEmptyTargetButNotAnotherOne) {
  write_text(profile / "settings.json", R"({"FormatVersion":1,"Language":"uk"})");
  write_text(profile / "cloud" / "installation-id", "id-1");
  fs::path b = backup();

  fs::path fresh = tmp / "restored" / "deep" / "target";
  auto r = restore_profile_backup(test::real_file_io(), b, fresh);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(fresh / "settings.json"), read_text(profile / "settings.json"));
  EXPECT_EQ(read_text(fresh / "cloud" / "installation-id"), "id-1");
  EXPECT_FALSE(fs::exists(fresh / "upgrade-pending.json"));
  EXPECT_FALSE(fs::exists(fresh / "data" / "quillet.db"));  // the backup held no catalog
  // Exactly the manifest's files, the lock file, and their folders.
  EXPECT_EQ(test::list_dir(fresh),
            (std::vector<fs::path>{".profile.lock", "cloud", "settings.json"}));
  EXPECT_EQ(test::list_dir(fresh / "cloud"), (std::vector<fs::path>{"installation-id"}));

  // A target that already exists is accepted as long as nothing is in it.
  fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  EXPECT_TRUE(restore_profile_backup(test::real_file_io(), b, empty));

  // The same backup again into the same folder, or into a folder with only an empty
  // subfolder, is refused before anything is written.
  EXPECT_EQ(restore_profile_backup(test::real_file_io(), b, fresh).error(),
            "quillet:profileUpgrade|Recovery target must be empty");
  fs::path with_sub = tmp / "with-sub";
  fs::create_directories(with_sub / "sub");
  EXPECT_EQ(restore_profile_backup(test::real_file_io(), b, with_sub).error(),
            "quillet:profileUpgrade|Recovery target must be empty");
  // Not even .profile.lock was added, so the refusal comes before the target's lock file is made.
  EXPECT_EQ(test::list_dir(with_sub), (std::vector<fs::path>{"sub"}));
}

TEST_F(ProfileRestoreTest, ABackupThatFailsVerificationWritesNothing) {
  write_text(profile / "settings.json", R"({"FormatVersion":1})");
  fs::path b = backup();
  // One trailing space takes the file from 19 to 20 bytes. It is still valid JSON with the same
  // meaning, so only a check of the bytes against the manifest can notice it.
  write_text(b / "settings.json", R"({"FormatVersion":1} )");
  fs::path target = tmp / "target";
  EXPECT_EQ(restore_profile_backup(test::real_file_io(), b, target).error(), "quillet:profileUpgrade|Backup hash mismatch");
  // The target folder itself is missing, so verification ends the restore before any folder is
  // created.
  EXPECT_FALSE(fs::exists(target));
}

// A copy keeps its source's mode; a read-only file must still be copied, flushed
// and restored.
TEST_F(ProfileRestoreTest, ReadOnlyFilesAreBackedUpAndRestored) {
  write_text(profile / "settings.json", R"({"FormatVersion":1})");
  fs::path script = profile / "automation" / "connectors" / "c" / "index.js";
  write_text(script, "run();");
  fs::permissions(script, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::path target = tmp / "target";
  // Root ignores permission bits, so run as root this would pass even if a copy were reopened for
  // writing. The callback reports by number: 1 for the lock, 2 for the backup, 3 for the restore,
  // 4 for different contents, 0 for success.
  int outcome = test::run_unprivileged(tmp.path(), [&] {
    auto lock = lock_profile(test::real_file_io(), profile);
    if (!lock) return 1;
    auto b = backup_profile(test::real_file_io(), profile);
    if (!b) {
      std::fprintf(stderr, "backup: %s\n", b.error().c_str());
      return 2;
    }
    lock->release();
    auto r = restore_profile_backup(test::real_file_io(), *b, target);
    if (!r) {
      std::fprintf(stderr, "restore: %s\n", r.error().c_str());
      return 3;
    }
    return read_text(target / "automation" / "connectors" / "c" / "index.js") == "run();" ? 0 : 4;
  });
  EXPECT_EQ(outcome, 0);
}

TEST_F(ProfileRestoreTest, UnfinishedDeliveriesComeBackPausedAndMarked) {
  test::make_catalog(profile);
  {
    // The enclosing block closes this connection before backup() reads the catalog.
    auto conn = test::open_catalog_file(profile);
    // The item is "uploaded" whatever the job's state, so a difference after the restore can come
    // only from the state of its job.
    auto job = [&](const std::string& id, const std::string& state) {
      db::testing::add_destination_job(conn, id, {.state = state, .account_label = "l", .created = "", .updated = ""});
      db::testing::add_destination_job_item(conn, id, id + "-item",
                                            {.state = "uploaded", .asset = "asset", .created = "", .updated = ""});
    };
    job("waiting", "waiting_for_user");
    job("running", "running");
    job("done", "completed");
    // Items start as 'done' in both transfers, for the same reason. An ASSERT in here leaves only
    // the lambda, not the test.
    auto transfer = [&](const std::string& id, const std::string& state) {
      ASSERT_TRUE(conn.execute(
          "INSERT INTO direct_transfer_jobs(id, profile_id, profile_title, state, created_at_utc, "
          "updated_at_utc) VALUES (?1, 'p', 't', ?2, '', '')",
          id, state));
      ASSERT_TRUE(conn.execute(
          "INSERT INTO direct_transfer_job_items(id, job_id, asset_id, local_path, remote_path, state) "
          "VALUES (?1, ?2, 'asset', '/l', '/r', 'done')",
          id + "-item", id));
    };
    transfer("t-running", "running");
    transfer("t-done", "completed");
  }
  fs::path b = backup();
  fs::path target = tmp / "target";
  auto r = restore_profile_backup(test::real_file_io(), b, target);
  ASSERT_TRUE(r) << r.error();

  auto conn = test::open_catalog_file(target);
  // Gives "<null>" for a missing value, so a column that was never filled shows up as a readable
  // mismatch instead of a bad dereference.
  auto text = [&](const std::string& sql, const std::string& id) {
    auto v = conn.query_opt_text(sql, id);
    EXPECT_TRUE(v) << v.error();
    return v && *v ? **v : std::string("<null>");
  };
  // The queue as a whole is paused too, apart from the changes to single jobs.
  EXPECT_EQ(*conn.query_int64("SELECT paused FROM destination_queue_control WHERE id=1"), 1);
  for (std::string id : {"waiting", "running"}) {
    EXPECT_EQ(text("SELECT state FROM destination_jobs WHERE id=?1", id), "interrupted");
    EXPECT_EQ(text("SELECT error FROM destination_jobs WHERE id=?1", id), "profile_restored_requires_inspection");
    EXPECT_EQ(text("SELECT state FROM destination_job_items WHERE job_id=?1", id), "failed");
    // The item keeps its reason as a JSON array of one string, while the job's error column holds
    // the same code as plain text.
    EXPECT_EQ(text("SELECT errors_json FROM destination_job_items WHERE job_id=?1", id),
              R"(["profile_restored_requires_inspection"])");
  }
  EXPECT_EQ(text("SELECT state FROM destination_jobs WHERE id=?1", "done"), "completed");
  EXPECT_EQ(text("SELECT state FROM destination_job_items WHERE job_id=?1", "done"), "uploaded");
  // Direct transfers use other words than destination jobs: the job becomes "failed", not
  // "interrupted", and its item goes from 'done' to "failed_uncertain".
  EXPECT_EQ(text("SELECT state FROM direct_transfer_jobs WHERE id=?1", "t-running"), "failed");
  EXPECT_EQ(text("SELECT state FROM direct_transfer_job_items WHERE job_id=?1", "t-running"),
            "failed_uncertain");
  EXPECT_EQ(text("SELECT error FROM direct_transfer_job_items WHERE job_id=?1", "t-running"),
            "profile_restored_requires_inspection");
  // A completed transfer keeps both states, so the rewrite depends on the job being unfinished.
  EXPECT_EQ(text("SELECT state FROM direct_transfer_jobs WHERE id=?1", "t-done"), "completed");
  EXPECT_EQ(text("SELECT state FROM direct_transfer_job_items WHERE job_id=?1", "t-done"), "done");
}

// A catalog file without tables (left by a start that never got as far as opening
// the profile) must not make the restored profile unopenable.
TEST_F(ProfileRestoreTest, CatalogWithoutTablesRestoresAndOpens) {
  // Creates the catalog as a file of zero bytes, which the backup has to accept and record as
  // version 0.
  write_text(profile / "data" / "quillet.db", "");
  write_text(profile / "settings.json", R"({"FormatVersion":1})");
  fs::path b = backup();
  EXPECT_EQ(verify_profile_backup(b)->database_version, 0);

  fs::path target = tmp / "target";
  auto r = restore_profile_backup(test::real_file_io(), b, target);
  ASSERT_TRUE(r) << r.error();
  // With the marker gone the restore counts as finished, which the open below relies on.
  EXPECT_FALSE(fs::exists(target / "upgrade-pending.json"));
  auto opened = open_profile(test::real_file_io(), target);
  ASSERT_TRUE(opened) << opened.error();
  // Opening took the empty catalog from version 0 to 6.
  EXPECT_EQ(test::catalog_version(target), 6);
}

TEST_F(ProfileRestoreTest, RestoredOlderCatalogKeepsItsVersionUntilOpened) {
  test::make_catalog(profile, 4);
  fs::path b = backup();
  fs::path target = tmp / "target";
  ASSERT_TRUE(restore_profile_backup(test::real_file_io(), b, target));
  // Read before open_profile, which changes it: 4 is stored, backed up and restored as 4, and
  // becomes 6 only on opening.
  EXPECT_EQ(test::catalog_version(target), 4);
  ASSERT_TRUE(open_profile(test::real_file_io(), target));
  EXPECT_EQ(test::catalog_version(target), 6);
}

}  // namespace
}  // namespace quillet
