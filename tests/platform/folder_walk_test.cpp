#include "platform/folder_walk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "support/missing_tool.h"
#include "support/private_mounts.h"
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

// A folder's lock belongs to one open of it: a second open, in this process too,
// is refused it until the first goes. A removal that needs the lock leaves a held
// folder, a link and what it names as they are.
TEST(FolderWalk, AFolderIsRemovedByItsLockOnlyWhenNoOtherOpenHoldsIt) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  const fs::path outside = tmp / "outside";
  test::write_text(outside / "kept.txt", "kept");
  test::write_text(root / "held" / "a.txt", "kept");
  test::write_text(root / "free" / "inner" / "a.txt", "gone");
  fs::create_symlink(outside, root / "free" / "inner" / "link");
  fs::create_symlink(outside, root / "link");
  test::write_text(root / "file", "kept");

  const UniqueFd folder = open_folder_below(root, "");
  ASSERT_TRUE(folder);
  const UniqueFd holder = open_folder_at(folder.get(), "held");
  ASSERT_EQ(lock_folder(holder.get(), false), 0);
  EXPECT_EQ(lock_folder(open_folder_at(folder.get(), "held").get(), false), EWOULDBLOCK);
  EXPECT_TRUE(names_folder(folder.get(), "held", holder.get()));
  EXPECT_FALSE(names_folder(folder.get(), "free", holder.get()));
  EXPECT_FALSE(names_folder(folder.get(), "link", holder.get()));

  const std::map<std::string, int> answers{{"held", EWOULDBLOCK}, {"free", 0}, {"link", ENOTDIR},
                                           {"file", ENOTDIR},     {"missing", 0}};
  for (const auto& [name, error] : answers) EXPECT_EQ(remove_unlocked_folder_at(folder.get(), name), error) << name;
  EXPECT_FALSE(fs::exists(root / "free"));
  EXPECT_EQ(test::read_text(root / "held" / "a.txt"), "kept");
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_EQ(test::read_text(outside / "kept.txt"), "kept");
}

// A path inside the root is removed only when no step to it is a link.
TEST(FolderWalk, APathInsideTheRootIsRemovedOnlyWhenNoStepToItIsALink) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  const fs::path elsewhere = tmp / "elsewhere";
  test::write_text(root / "a" / "b" / "gone.txt", "gone");
  test::write_text(elsewhere / "b" / "kept.txt", "kept");
  fs::create_symlink(elsewhere, root / "link");
  EXPECT_EQ(remove_tree_inside(root, root / "a" / "b"), 0);
  EXPECT_FALSE(fs::exists(root / "a" / "b"));
  EXPECT_EQ(remove_tree_inside(root, root / "a" / "missing"), 0);
  EXPECT_EQ(remove_tree_inside(root, root / "missing" / "x"), 0);
  EXPECT_EQ(remove_tree_inside(root, root / "link" / "b"), ENOTDIR);
  EXPECT_EQ(remove_tree_inside(root, elsewhere / "b"), EINVAL);
  // A file alone, never a folder.
  test::write_text(root / "a" / "file.txt", "gone");
  test::write_text(root / "a" / "folder" / "kept.txt", "kept");
  EXPECT_EQ(remove_file_inside(root, root / "a" / "file.txt"), 0);
  EXPECT_FALSE(fs::exists(root / "a" / "file.txt"));
  EXPECT_EQ(remove_file_inside(root, root / "a" / "folder"), EISDIR);
  EXPECT_EQ(remove_file_inside(root, root / "link" / "b" / "kept.txt"), ENOTDIR);
  EXPECT_EQ(remove_file_inside(root, root / "a" / "missing.txt"), 0);
  EXPECT_EQ(test::read_text(elsewhere / "b" / "kept.txt"), "kept");
}

// A removal never enters a mount point, a folder of the same file system bound
// there included (a root case, in a private mount namespace of the test's own):
// what is behind it stays, the rest goes, and the answer says why the tree could
// not go whole.
TEST(FolderWalk, ARemovalNeverCrossesAMountPoint) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  const fs::path outside = tmp / "outside";
  test::write_text(outside / "kept.txt", "kept");
  test::write_text(outside / "inner" / "kept.txt", "kept");
  for (const char* tree : {"bound-inside", "tmpfs-inside", "unlocked"}) {
    test::write_text(root / tree / "gone.txt", "gone");
    fs::create_directories(root / tree / "a" / "mount");
  }
  fs::create_directories(root / "bound");
  test::PrivateMounts mounts;
  const bool mounted = mounts.bind(outside, root / "bound-inside" / "a" / "mount") &&
                       mounts.mount_tmpfs(root / "tmpfs-inside" / "a" / "mount", 1 << 20) &&
                       mounts.bind(outside, root / "unlocked" / "a" / "mount") && mounts.bind(outside, root / "bound");
  if (!mounted) QUILLET_SKIP_MISSING("mounts of the test's own: " + mounts.error());
  test::write_text(root / "tmpfs-inside" / "a" / "mount" / "kept.txt", "kept");

  const UniqueFd folder = open_folder_below(root, "");
  ASSERT_TRUE(folder);
  for (const char* tree : {"bound-inside", "tmpfs-inside", "bound"})
    EXPECT_EQ(remove_tree_at(folder.get(), tree), EXDEV) << tree;
  for (const char* tree : {"unlocked", "bound"}) EXPECT_EQ(remove_unlocked_folder_at(folder.get(), tree), EXDEV) << tree;
  for (const char* tree : {"bound-inside", "tmpfs-inside", "unlocked"})
    EXPECT_FALSE(fs::exists(root / tree / "gone.txt")) << tree;
  EXPECT_EQ(test::read_text(root / "tmpfs-inside" / "a" / "mount" / "kept.txt"), "kept");
  EXPECT_EQ(test::read_text(outside / "kept.txt"), "kept");
  EXPECT_EQ(test::read_text(outside / "inner" / "kept.txt"), "kept");
}

}  // namespace
}  // namespace quillet::platform
