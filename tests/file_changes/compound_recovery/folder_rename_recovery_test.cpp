/*
 * Plants folder-rename markers in the catalog database, arranges the old and new folders on disk,
 * and checks how recovery settles each marker from what it finds there. The first test calls the
 * recovery directly and compares its count, error text and catalog rows, while the second goes
 * through the mutation guard and the startup run. A settled marker leaves its table and an
 * undecidable one stays and blocks, so the steps of a test build on the markers left by the
 * earlier ones.
 */
#include "file_changes/compound_recovery/folder_rename_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "file_changes/compound_recovery/compound_test_support.h"
#include "file_changes/compound_recovery/recovery_guard.h"
#include "db/repository/assets/folder_rename.h"
#include "support/file_mutation.h"

namespace quillet::file_changes::compound_recovery {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;

class FolderRenameRecovery : public testing::CompoundFixture {
 protected:
  // Touches neither folder, so a test is free to combine the marker with whatever disk state it
  // has set up.
  std::string marker(const fs::path& old_path, const fs::path& new_path) {
    return ok(record_folder_rename_commit(pool(), old_path.string(), new_path.string(), false));
  }
  std::int64_t rename_markers() { return db::testing::int_of(db_, "SELECT COUNT(*) FROM folder_rename_commits"); }
};

TEST_F(FolderRenameRecovery, DiskStateDecidesEachMarker) {
  const fs::path old_dir = media_ / "old";
  const fs::path new_dir = media_ / "new";
  fs::create_directories(old_dir);
  const auto jpg = test::make_jpeg(old_dir / "x.jpg");
  catalogue(testing::kJpgId, jpg);

  // Old only: the disk rename never happened.
  const std::string id = marker(old_dir, new_dir);
  EXPECT_EQ(id.size(), 36u);
  // The count covers markers settled in either direction: a rename that never took place counts as
  // 1, just like the completed one below.
  auto count = pending_folder_rename_recovery_error(pool());
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(rename_markers(), 0);
  EXPECT_EQ(db::testing::text_of(db_, "SELECT full_path FROM assets"), jpg.string());

  // New only: the catalog is brought to the new folder.
  fs::rename(old_dir, new_dir);
  // The first marker is gone by now, so the same pair is recorded again, this time with only the
  // new folder on disk.
  marker(old_dir, new_dir);
  count = pending_folder_rename_recovery_error(pool());
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(rename_markers(), 0);
  EXPECT_EQ(db::testing::text_of(db_, "SELECT full_path FROM assets"), (new_dir / "x.jpg").string());

  // Both, neither, and a file in place of a folder: undecidable, all reported.
  fs::create_directories(old_dir);
  marker(old_dir, new_dir);
  marker(media_ / "a", media_ / "b");
  test::write_text(media_ / "file", "x");
  // A plain existence test would see only the old path here and drop the marker as a rename that
  // never happened; the error shows that the kind of entry counts too.
  marker(media_ / "file", media_ / "b");
  count = pending_folder_rename_recovery_error(pool());
  ASSERT_FALSE(count.ok());
  const std::string& e = count.error();
  EXPECT_EQ(e.rfind("Folder rename recovery is incomplete: ", 0), 0u) << e;
  for (const std::string& part :
       {old_dir.string() + " -> " + new_dir.string() +
            ": recovery is ambiguous (old exists: true, new exists: true); the marker was retained",
        (media_ / "a").string() + " -> " + (media_ / "b").string() +
            ": recovery is ambiguous (old exists: false, new exists: false); the marker was retained",
        (media_ / "file").string() + ": expected a directory while recovering folder rename"})
    EXPECT_NE(e.find(part), std::string::npos) << e << "\n" << part;
  // Three failures joined by two bars, so none was dropped or reported twice.
  EXPECT_EQ(std::count(e.begin(), e.end(), '|'), 2);
  EXPECT_EQ(rename_markers(), 3);
}

TEST_F(FolderRenameRecovery, GuardNamesTheFirstBlockingRecoveryOnly) {
  Status clean = quillet::testing::try_file_mutation(services());
  EXPECT_TRUE(clean.ok()) << clean.error();

  marker(media_, media_ / "gone");  // the old folder is still there: nothing was renamed
  // The guard runs the recovery before it lets a mutation through, so a marker that can be settled
  // does not block.
  EXPECT_TRUE(quillet::testing::try_file_mutation(services()).ok());
  EXPECT_EQ(rename_markers(), 0);

  marker(media_ / "a", media_ / "b");
  const fs::path unfinished = recovery_root() / "unfinished";
  fs::create_directories(unfinished);
  std::ostringstream log;
  Status st = run_startup_recovery(services(), log);
  ASSERT_FALSE(st.ok());
  const std::string expected = "Filesystem mutation is blocked by folder-rename recovery: Folder rename recovery is "
                               "incomplete: " +
                               (media_ / "a").string() + " -> " + (media_ / "b").string() +
                               ": recovery is ambiguous (old exists: false, new exists: false); the marker was "
                               "retained";
  EXPECT_EQ(st.error(), expected);
  // The startup log repeats the returned error behind its own prefix.
  EXPECT_EQ(log.str(), "Filesystem recovery requires attention: " + expected + "\n");
  // The metadata recovery after it was not attempted.
  EXPECT_TRUE(fs::exists(unfinished));
}

}  // namespace
}  // namespace quillet::file_changes::compound_recovery
