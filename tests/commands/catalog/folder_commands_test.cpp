// Folder creation and renaming as the front end calls them, over a real catalog and
// real folders in a temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "db/repository/asset_test_support.h"
#include "lib/json/value.h"
#include "catalog/asset_lifecycle/busy_folders.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using db::testing::asset_at;

// Sends create_subfolder and rename_folder as JSON commands, then compares the replies, the
// folders on disk and the rows of the assets table. Each test builds its own tree under dir_/t and
// works through helpers that paste paths into the JSON text. The rows of folder_rename_commits
// tell whether the catalog half of a rename is still outstanding: none after a finished or refused
// rename, one when the folder has moved but the catalog update failed. While that row stays, both
// commands are refused, until a later call manages to complete the update.
class FolderCommandsTest : public testing::CommandFixture<db::testing::AssetRepositoryFixture> {
 protected:
  fs::path t() const { return dir_ / "t"; }
  std::string at(const std::string& rel) const { return (t() / rel).string(); }
  // Nothing is escaped, so the text must hold no quote, backslash or control character. The same
  // form serves as the expected reply of create, which is a bare JSON string.
  static std::string q(const std::string& text) { return "\"" + text + "\""; }
  shell::Reply create(const std::string& parent, const std::string& name) {
    return call("create_subfolder", R"({"parent":)" + q(parent) + R"(,"name":)" + q(name) + "}");
  }
  shell::Reply rename(const std::string& full_path, const std::string& new_name) {
    return call("rename_folder", R"({"fullPath":)" + q(full_path) + R"(,"newName":)" + q(new_name) + "}");
  }
  std::int64_t markers() { return db::testing::int_of(db_, "SELECT COUNT(*) FROM folder_rename_commits"); }
  // Joins path and root into one string per row, so that a single comparison covers both columns.
  std::vector<std::string> paths() {
    return db::testing::rows_of(db_, "SELECT full_path || ' @ ' || root_folder FROM assets ORDER BY full_path");
  }
};

TEST_F(FolderCommandsTest, CreateSubfolderChecksTheNameAndNeverReplaces) {
  fs::create_directories(t() / "p");
  test::write_text(t() / "file.txt", "x");
  const std::string p = at("p");
  // Lpt1.tar.gz is refused although the case differs and two extensions follow the device name. A
  // missing parent reports the system's error text, while a parent that is a file counts as not
  // found.
  struct Case {
    std::string parent, name, error;
  } refusals[] = {
      {p, "Lpt1.tar.gz", "quillet:filenameReserved"},
      {p, "report.", "quillet:filenameInvalid"},
      {p, " x", "quillet:filenameEmpty"},
      {p, "a/b", "quillet:filenameInvalid"},
      {at("none"), "x", "Parent folder " + at("none") + " is unavailable: No such file or directory (os error 2)"},
      {at("file.txt"), "x", "quillet:folderNotFound|" + at("file.txt")},
  };
  for (const Case& c : refusals) EXPECT_EQ(error_of(create(c.parent, c.name)), c.error) << c.name;

  // com0 is not treated as a reserved name, so the folder is made with exactly this name and its
  // full path is returned.
  EXPECT_EQ(*create(p, "com0.jpg"), q(at("p/com0.jpg")));
  EXPECT_TRUE(fs::is_directory(t() / "p" / "com0.jpg"));
  EXPECT_EQ(error_of(create(p, "com0.jpg")), "quillet:folderAlreadyExists|" + at("p/com0.jpg"));
  // A dangling link holds the name as well.
  fs::create_symlink(t() / "gone", t() / "p" / "dangling");
  // fs::exists follows links and would call this name free, so the refusal depends on seeing the
  // link itself.
  EXPECT_EQ(error_of(create(p, "dangling")), "quillet:folderAlreadyExists|" + at("p/dangling"));
}

TEST_F(FolderCommandsTest, RenamingAScannedRootMovesItsCatalogPaths) {
  test::write_text(t() / "r" / "photo.jpg", "jpeg bytes");
  test::write_text(t() / "r" / "sub" / "clip.png", "png bytes");
  ok_value(call("index_folder", R"({"rootFolder":)" + q(at("r")) + R"(,"workspaceRoots":[]})"));
  // Both files carry r as their root folder, so the rename below has to rewrite two columns in
  // each of two rows.
  ASSERT_EQ(paths().size(), 2u);

  // The trailing slash is echoed in oldPath, but newPath is built without it.
  json::Value renamed = ok_value(rename(at("r") + "/", "r2"));
  EXPECT_EQ(renamed.find("oldPath")->as_string(), at("r") + "/");
  EXPECT_EQ(renamed.find("newPath")->as_string(), at("r2"));
  EXPECT_EQ(renamed.find("updatedAssetIds")->as_array().size(), 2u);
  EXPECT_TRUE(renamed.find("wasRegisteredRoot")->as_bool());
  EXPECT_TRUE(fs::is_regular_file(t() / "r2" / "sub" / "clip.png"));
  EXPECT_FALSE(fs::exists(t() / "r"));
  EXPECT_EQ(paths(), (std::vector<std::string>{at("r2/photo.jpg") + " @ " + at("r2"),
                                                at("r2/sub/clip.png") + " @ " + at("r2")}));
  EXPECT_EQ(markers(), 0);

  // A folder inside the root is no root; a recent folder of the settings is one.
  json::Value inner = ok_value(rename(at("r2/sub"), "Sub"));
  EXPECT_FALSE(inner.find("wasRegisteredRoot")->as_bool());
  // The capital S sorts before the p of photo.jpg, so the renamed clip has moved from the second
  // row to the first.
  EXPECT_EQ(paths()[0], at("r2/Sub/clip.png") + " @ " + at("r2"));
  fs::create_directories(t() / "recent");
  ok_value(call("add_recent_folder", R"({"folder":)" + q(at("recent")) + "}"));
  // This folder was never indexed, so the flag can come only from the settings.
  EXPECT_TRUE(ok_value(rename(at("recent"), "older")).find("wasRegisteredRoot")->as_bool());
}

TEST_F(FolderCommandsTest, RenameRefusalsChangeNothing) {
  fs::create_directories(t() / "a" / "scanning");
  fs::create_directories(t() / "taken");
  fs::create_directories(t() / "b");
  test::write_text(t() / "file.txt", "x");
  fs::create_symlink(t() / "gone", t() / "dangling");
  struct Case {
    std::string full_path, name, error;
  };
  {
    // A running scan of a folder inside, or above, the one to rename.
    catalog::asset_lifecycle::BusyFolderGuard scan = services().shared<catalog::asset_lifecycle::BusyFolders>().mark(t() / "a" / "scanning");
    // The mark lasts until this block ends and works in both directions: a contains the marked
    // folder, and a/scanning/deeper would lie inside it. The latter does not exist on disk, yet
    // the reply is "busy", so that check comes before the one for existence.
    const Case busy[] = {
        {at("b"), "x:y", "quillet:filenameInvalid"},
        {at("a"), "a2", "quillet:folderBusyIndexing|" + at("a")},
        {at("a/scanning/deeper"), "d2", "quillet:folderBusyIndexing|" + at("a/scanning/deeper")},
    };
    for (const Case& c : busy) EXPECT_EQ(error_of(rename(c.full_path, c.name)), c.error) << c.full_path;
  }
  // With the mark gone, a refusal now depends on the disk and the names. A taken name is reported
  // with the path of the target, not of the folder being renamed.
  const Case cases[] = {
      {at("none"), "n2", "Folder " + at("none") + " is unavailable: No such file or directory (os error 2)"},
      {at("file.txt"), "f2", "quillet:folderNotFound|" + at("file.txt")},
      {"/", "top", "quillet:folderRenameFailed|the folder has no parent"},
      {at("b"), "taken", "quillet:folderAlreadyExists|" + at("taken")},
      {at("b"), "dangling", "quillet:folderAlreadyExists|" + at("dangling")},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(rename(c.full_path, c.name)), c.error) << c.full_path;
  EXPECT_TRUE(fs::is_directory(t() / "b"));
  EXPECT_TRUE(fs::is_directory(t() / "a"));
  // A row left behind by a refusal would block later folder commands, as the next test shows.
  EXPECT_EQ(markers(), 0);
}

TEST_F(FolderCommandsTest, AnInterruptedCatalogUpdateBlocksChangesUntilRecoveryFinishesIt) {
  const std::string root = at("shots");
  test::write_text(t() / "shots" / "old" / "x.jpg", "x");
  // A catalog row already holds the path the rename would give x.jpg.
  save({asset_at("x", root, at("shots/old/x.jpg")), asset_at("ghost", root, at("shots/new/x.jpg"))});

  // The folder moves on disk first. Giving x the path shots/new/x.jpg then collides with the ghost
  // row, so the command fails without moving the folder back.
  const std::string failed = error_of(rename(at("shots/old"), "new"));
  EXPECT_EQ(failed.rfind("quillet:folderRenameFailed|", 0), 0u) << failed;
  EXPECT_TRUE(fs::is_regular_file(t() / "shots" / "new" / "x.jpg"));
  EXPECT_EQ(markers(), 1);

  // The guard refuses before the name is even looked at.
  const std::string blocked = error_of(create(at("shots"), "con"));
  EXPECT_EQ(blocked.rfind("Filesystem mutation is blocked by folder-rename recovery: ", 0), 0u) << blocked;
  // The identical text shows that creating and renaming are stopped by the same check.
  EXPECT_EQ(error_of(rename(at("shots/new"), "again")), blocked);

  // Removing the ghost row frees the path, so the next command can finish the pending update
  // before it creates its own folder.
  db::testing::exec_ok(db_, "DELETE FROM assets WHERE id = 'ghost'");
  EXPECT_EQ(*create(at("shots"), "fresh"), q(at("shots/fresh")));
  EXPECT_EQ(markers(), 0);
  // Only the path of x changed: shots/old lay inside the root, so the root folder stays as it was.
  EXPECT_EQ(paths(), (std::vector<std::string>{at("shots/new/x.jpg") + " @ " + root}));
}

}  // namespace
}  // namespace quillet
