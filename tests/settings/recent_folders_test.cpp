/*
 * Exercises push_recent_folder against a real settings store in a temporary directory. Each push
 * takes a folder path, checks it, updates the recent list, the last folder and the scroll
 * positions, and saves the result. Tests that need a full list write it through the store first,
 * then push one more folder. The refusal tests also check that the settings file is left absent or
 * unchanged.
 */
#include "settings/recent_folders.h"

#include <gtest/gtest.h>

#include "lib/errors.h"
#include "platform/test_support.h"
#include "profile/profile_test_support.h"
#include "settings/settings_store.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order they are declared: root is derived from tmp, and store
// takes root and io, so both must stay above it.
class RecentFoldersTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path root = tmp / "profile";
  RealFileIo io;
  SettingsStore store{root, ProgramEnvironment{}, io};

  // Creates the folder on disk, because a path that is not an existing folder is refused.
  std::string folder(const std::string& name) {
    fs::path p = tmp / "photos" / name;
    fs::create_directories(p);
    return p.string();
  }
};

TEST_F(RecentFoldersTest, AddsTheFolderLastAndSavesIt) {
  std::string a = folder("a"), b = folder("b");
  ASSERT_TRUE(push_recent_folder(store, a));
  auto r = push_recent_folder(store, b);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->recent_folders, (std::vector<std::string>{a, b}));
  EXPECT_EQ(r->last_folder, b);
  // Loads again from disk, so the returned settings are shown to be the saved ones.
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->recent_folders, r->recent_folders);
  EXPECT_EQ(loaded->last_folder, b);
}

TEST_F(RecentFoldersTest, ReAddingInAnotherCaseMovesItAndKeepsTheNewSpelling) {
  std::string upper = folder("Trip"), lower = folder("trip"), other = folder("other");
  ASSERT_TRUE(push_recent_folder(store, upper));
  ASSERT_TRUE(push_recent_folder(store, other));
  // "trip" matches "Trip" when letter case is ignored, so [Trip, other] becomes [other, trip]: the
  // old entry goes and the new spelling is added last.
  auto r = push_recent_folder(store, lower);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->recent_folders, (std::vector<std::string>{other, lower}));
  // A trailing separator makes another entry.
  r = push_recent_folder(store, other + "/");
  EXPECT_EQ(r->recent_folders, (std::vector<std::string>{other, lower, other + "/"}));
}

TEST_F(RecentFoldersTest, TheFifthFirstDropsTheOldest) {
  std::vector<std::string> all;
  for (int i = 0; i < 51; ++i) all.push_back(folder("f" + std::to_string(i)));
  AppSettings s = default_app_settings();
  // Stores f0 to f49, which is exactly the limit of 50. Pushing f50 then removes f0 and leaves f1
  // to f50.
  s.recent_folders.assign(all.begin(), all.begin() + 50);
  ASSERT_TRUE(store.write(s));
  auto r = push_recent_folder(store, all[50]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->recent_folders, std::vector<std::string>(all.begin() + 1, all.end()));
}

TEST_F(RecentFoldersTest, ScrollPositionsOfFoldersNoLongerRecentGo) {
  std::vector<std::string> all;
  for (int i = 0; i < 51; ++i) all.push_back(folder("f" + std::to_string(i)));
  AppSettings s = default_app_settings();
  s.recent_folders.assign(all.begin(), all.begin() + 50);
  std::string shouting = all[1];
  // std::toupper is undefined for negative values, hence the cast to unsigned char before the
  // call.
  for (char& c : shouting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // f0 leaves the recent list with this push and takes its position along. f1 stays recent, and
  // its position is matched without regard to case and keeps the upper-case key.
  s.workspace_scroll_positions = {{all[0], 10}, {shouting, 20}};
  ASSERT_TRUE(store.write(s));
  auto r = push_recent_folder(store, all[50]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->workspace_scroll_positions, (std::map<std::string, double>{{shouting, 20}}));
}

TEST_F(RecentFoldersTest, MissingFolderOrAFileIsRefusedAndNothingIsWritten) {
  test::write_text(tmp / "file.txt", "x");
  // Covers a path that does not exist, a plain file and an empty path; the error carries the path
  // after the bar.
  for (std::string bad : {(tmp / "nothing").string(), (tmp / "file.txt").string(), std::string("")}) {
    auto r = push_recent_folder(store, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "quillet:folderMissing|" + bad);
  }
  // A refused folder must not even create the settings file.
  EXPECT_FALSE(fs::exists(root / "settings.json"));
  // A link to a folder counts as a folder.
  fs::create_directory_symlink(folder("real"), tmp / "link");
  EXPECT_TRUE(push_recent_folder(store, (tmp / "link").string()));
}

TEST_F(RecentFoldersTest, ReadErrorsAreReturnedAndTheFileKept) {
  // The store rejects a format version above its own when it reads, so the push ends before
  // anything is written.
  test::write_text(root / "settings.json", R"({"FormatVersion":2})");
  auto r = push_recent_folder(store, folder("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "quillet:profileNewer");
  EXPECT_EQ(test::read_text(root / "settings.json"), R"({"FormatVersion":2})");
}

}  // namespace
}  // namespace quillet
