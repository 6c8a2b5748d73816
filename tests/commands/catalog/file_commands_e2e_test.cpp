// delete_assets through the real program and the desktop trash (kept inside the
// test's folder through XDG_DATA_HOME), and the refusal of file-changing commands
// while a delete cannot be settled.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/reply_json.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;
using testing::ok_value;
using testing::quoted;

TEST(FileCommandsEndToEnd, DeleteToTheTrashThenRefuseWhileARecoveryIsStuck) {
  TempDir dir;
  const fs::path root = dir / "shots";
  test::write_text(root / "photo.jpg", "jpeg bytes");
  test::write_text(root / "photo.eps", "eps bytes");
  test::write_text(root / "other.png", "png bytes");
  const fs::path profile = dir / "profile";
  // The trash goes beside the data home when the files share the home's file system.
  Child q(QUILLET_BINARY, {},
          {{"QUILLET_DATA_DIR", profile.string()},
           {"HOME", dir.path().string()},
           {"XDG_DATA_HOME", (dir / "xdg").string()}});
  ASSERT_TRUE(q.started());

  ok_value(q.call(1, "index_folder", R"({"rootFolder":)" + quoted(root) + R"(,"workspaceRoots":[]})"));
  json::Value listed = ok_value(q.call(2, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
  ASSERT_EQ(listed.as_array().size(), 2u);
  std::string photo_id, other_id;
  for (const json::Value& a : listed.as_array())
    (a.find("fileName")->as_string() == "other.png" ? other_id : photo_id) = a.find("id")->as_string();

  // The group's files, with any sidecar the scan wrote beside them.
  std::vector<std::string> group_files;
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().stem() == "photo") group_files.push_back(e.path().filename().string());
  ASSERT_GE(group_files.size(), 2u);
  json::Value deleted = ok_value(q.call(3, "delete_assets", R"({"assetIds":[")" + photo_id + R"("]})"));
  EXPECT_EQ(deleted.find("deletedFiles")->as_u64(), group_files.size());
  ASSERT_EQ(deleted.find("deletedAssetIds")->as_array().size(), 1u);
  EXPECT_EQ(deleted.find("deletedAssetIds")->as_array()[0].as_string(), photo_id);
  for (const std::string& name : group_files) {
    EXPECT_FALSE(fs::exists(root / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(dir / "xdg" / "Trash" / "files" / name)) << name;
  }
  EXPECT_EQ(test::read_text(dir / "xdg" / "Trash" / "files" / "photo.eps"), "eps bytes");
  json::Value left = ok_value(q.call(4, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
  ASSERT_EQ(left.as_array().size(), 1u);
  EXPECT_EQ(left.as_array()[0].find("id")->as_string(), other_id);
  const fs::path recovery = profile / "data" / "delete-recovery";
  ASSERT_TRUE(fs::is_directory(recovery));
  EXPECT_TRUE(fs::is_empty(recovery));

  const fs::path stuck = recovery / "T";
  test::write_text(stuck / "journal.json",
                   R"({"version":2,"transactionId":"T","createdAtUtc":"2024-01-01T00:00:00.000Z",)"
                   R"("physicalIds":[],"files":[]})");
  const std::string refusal =
      "Filesystem mutation is blocked by delete recovery: Asset delete recovery is incomplete: " + stuck.string() +
      ": unsupported delete recovery journal version 2";
  EXPECT_EQ(q.call(5, "delete_assets", R"({"assetIds":[")" + other_id + R"("]})"),
            R"({"id":5,"err":")" + refusal + "\"}");
  EXPECT_EQ(q.call(6, "copy_assets", R"({"request":{"assetIds":[")" + other_id + R"("],"destinationFolder":)" +
                                         quoted(root) + R"(,"basenameTemplate":"{name}-copy"}})"),
            R"({"id":6,"err":")" + refusal + "\"}");
  EXPECT_TRUE(fs::exists(root / "other.png"));
  EXPECT_FALSE(fs::exists(root / "other-copy.png"));

  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
