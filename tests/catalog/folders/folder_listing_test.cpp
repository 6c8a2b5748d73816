/*
 * Tests folder listing on real directory trees built in temporary directories. The checks move
 * from whether a folder has a visible subfolder, through the recursive path list with its limits
 * on depth and size, to the contents of a single folder, where directories on disk are combined
 * with asset records from the database.
 */
#include "catalog/folders/folder_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/repository/asset_test_support.h"
#include "lib/errors.h"
#include "lib/path_keys.h"
#include "support/temp_dir.h"

namespace quillet::catalog::folders {
namespace {

namespace fs = std::filesystem;
using db::testing::asset_at;
using test::TempDir;

// Parents are created as needed, so one entry can stand for a whole chain: "a/1/2/3/4/5/6/7/8"
// makes nine nested directories.
void make_dirs(const fs::path& base, const std::vector<std::string>& rels) {
  for (const std::string& rel : rels) fs::create_directories(base / rel);
}

TEST(FolderListing, VisibleSubfoldersAreRealDirectoriesWithoutALeadingDot) {
  TempDir tmp;
  const fs::path t = tmp.path();
  make_dirs(t, {"hidden/.git", "hidden/.cache/inner", "linked", "target/sub", "empty", "plain/a", "odd"});
  test::write_text(t / "hidden" / "file.txt", "x");
  // The link is the only entry in "linked" and points to a directory, so a check that followed
  // links would answer true here.
  fs::create_directory_symlink(t / "target", t / "linked" / "link");
  // A name that is not UTF-8 is not judged hidden, even with its leading dot.
  fs::create_directory(t / "odd" / std::string(".\xff"));
  struct Case {
    const char* folder;
    bool has;
  } cases[] = {{"hidden", false}, {"linked", false}, {"empty", false}, {"missing", false},
               {"plain", true},   {"odd", true},     {"target", true}};
  for (const Case& c : cases) EXPECT_EQ(has_visible_subfolder(t / c.folder), c.has) << c.folder;

  const std::string plain = (t / "plain").string(), hidden = (t / "hidden").string();
  // Repeated input is kept: plain is passed twice and comes back twice, while the hidden-only and
  // missing folders drop out without an error.
  EXPECT_EQ(folders_with_subfolders({plain, hidden, (t / "missing").string(), plain}),
            (std::vector<std::string>{plain, plain}));
}

TEST(FolderListing, ListSubfoldersWalksEightLevelsSortedByBytesAndSkipsHiddenTrees) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  make_dirs(root, {"a/1/2/3/4/5/6/7/8", "B", ".hidden/inside", "a/.trash/x"});
  test::write_text(root / "a" / "file.jpg", "x");
  fs::create_directory_symlink(root / "B", root / "a" / "link");
  // Byte order puts "B" (0x42) before "a" (0x61), and a parent before its children because its
  // path is their prefix.
  std::vector<std::string> expected{(root / "B").string(), (root / "a").string()};
  std::string deeper = (root / "a").string();
  for (int level = 1; level <= 7; ++level) expected.push_back(deeper += "/" + std::to_string(level));
  // a/1/.../7 is the eighth level; a/1/.../8 lies below it and is never listed.
  EXPECT_EQ(*list_subfolders(root.string()), expected);

  EXPECT_EQ(list_subfolders((tmp / "none").string()).error(),
            coded_error(err::folderMissing, (tmp / "none").string()));
  EXPECT_EQ(list_subfolders((root / "a" / "file.jpg").string()).error(),
            coded_error(err::folderMissing, (root / "a" / "file.jpg").string()));
}

TEST(FolderListing, ListSubfoldersStopsAtFiveThousand) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  // Zero padding makes byte order match numeric order. Only the count and the sorting are checked,
  // not which folders make the cut.
  for (int i = 0; i < 6000; ++i) fs::create_directories(root / fmt::format("f{:04}", i));
  auto listed = list_subfolders(root.string());
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), kSubfolderListLimit);
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));
}

class FolderContentsTest : public db::testing::AssetRepositoryFixture {};

TEST_F(FolderContentsTest, SubfoldersByLowerCasedNameThenTheFoldersAssetsGrouped) {
  const fs::path root = dir_ / "shots";
  // "Alpha" and "alpha" must be separate directories to reach the count of three below, so this
  // needs a case-sensitive file system.
  make_dirs(root, {"beta/deeper", "Alpha", "alpha", ".staging"});
  const std::string r = root.string();
  // photo.jpg and photo.eps share a folder and stem, so they form one record; other.jpg lies in
  // beta and must not appear.
  save({asset_at("jpg", r, r + "/photo.jpg"), asset_at("eps", r, r + "/photo.eps"), asset_at("z", r, r + "/Zed.png"),
        asset_at("below", r, r + "/beta/other.jpg")});

  auto contents = list_folder_contents(pool(), r, r);
  ASSERT_TRUE(contents.ok()) << contents.error();
  ASSERT_EQ(contents->subfolders.size(), 3u);
  EXPECT_EQ(contents->subfolders[2], (SubfolderEntry{"beta", r + "/beta", true}));
  // Both names fold to "alpha", so the test does not fix which of them comes first.
  EXPECT_EQ(unicode_lower(contents->subfolders[0].name), "alpha");
  EXPECT_EQ(unicode_lower(contents->subfolders[1].name), "alpha");
  EXPECT_FALSE(contents->subfolders[0].has_subfolders);
  // One record for the photo's two files, ordered by file name before Zed.png.
  ASSERT_EQ(contents->assets.size(), 2u);
  EXPECT_EQ(contents->assets[0].files.size(), 2u);
  EXPECT_EQ(contents->assets[1].id, "z");

  EXPECT_EQ(list_folder_contents(pool(), r, r + "/nothing").error(),
            coded_error(err::folderNotFound, r + "/nothing"));
  // The folder itself is readable here, so the failure comes from the database: the call returns
  // an error, not the subfolders alone.
  EXPECT_EQ(list_folder_contents(broken_pool(), r, r).ok(), false);
}

}  // namespace
}  // namespace quillet::catalog::folders
