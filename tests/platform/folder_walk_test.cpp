#include "platform/folder_walk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A link at any step below the root, or a file in a folder's place, opens nothing;
// the root itself may be reached through a link, as the user may have placed it.
TEST(FolderWalk, AFolderBelowTheRootIsOpenedOnlyWhenNoStepIsALink) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directories(elsewhere / "b" / "c");
  test::write_text(root / "file", "");
  fs::create_symlink(elsewhere, root / "first");
  fs::create_symlink(elsewhere / "b", root / "a" / "middle");
  fs::create_symlink(elsewhere / "b" / "c", root / "a" / "b" / "last");
  fs::create_symlink(root, tmp / "root-link");

  EXPECT_TRUE(open_folder_below(root, "a/b/c"));
  EXPECT_TRUE(open_folder_below(root, ""));
  EXPECT_TRUE(open_folder_below(tmp / "root-link", "a/b"));
  const std::map<std::string, int> refused{{"first/b/c", ENOTDIR}, {"a/middle/c", ENOTDIR}, {"a/b/last", ENOTDIR},
                                           {"file", ENOTDIR},      {"a/missing", ENOENT},    {"a/../a", EINVAL},
                                           {"/a", EINVAL}};
  for (const auto& [below, error] : refused) {
    SCOPED_TRACE(below);
    errno = 0;
    EXPECT_FALSE(open_folder_below(root, below));
    EXPECT_EQ(errno, error);
  }
}

TEST(FolderWalk, ATreeIsRemovedWithTheLinksInItAndNothingTheyName) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  const fs::path outside = tmp / "outside";
  test::write_text(outside / "kept.txt", "kept");
  test::write_text(outside / "inner" / "kept.txt", "kept");
  test::write_text(root / "tree" / "a" / "b" / "file.txt", "gone");
  fs::create_symlink(outside, root / "tree" / "folder-link");
  fs::create_symlink(outside / "kept.txt", root / "tree" / "a" / "file-link");
  fs::create_symlink(outside, root / "link");
  test::write_text(root / "plain.txt", "gone");

  const UniqueFd folder = open_folder_below(root, "");
  ASSERT_TRUE(folder);
  std::vector<FolderEntry> entries;
  ASSERT_EQ(list_folder_at(folder.get(), entries), 0);
  std::map<std::string, fs::file_type> types;
  for (const FolderEntry& entry : entries) types[entry.name] = entry.type;
  EXPECT_EQ(types, (std::map<std::string, fs::file_type>{{"link", fs::file_type::symlink},
                                                         {"plain.txt", fs::file_type::regular},
                                                         {"tree", fs::file_type::directory}}));

  for (const char* name : {"tree", "link", "plain.txt", "missing"}) EXPECT_EQ(remove_tree_at(folder.get(), name), 0);
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(test::read_text(outside / "kept.txt"), "kept");
  EXPECT_EQ(test::read_text(outside / "inner" / "kept.txt"), "kept");
}

}  // namespace
}  // namespace quillet::platform
