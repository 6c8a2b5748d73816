// delete_assets through the real program and the desktop trash (kept inside the
// test's folder through XDG_DATA_HOME), the refusal of file-changing commands
// while a delete cannot be settled, and one photo copied again and again.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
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

// A photo with a sidecar copied into two agency folders, and its copy into a third:
// every copy is a new asset whose sidecar carries the photo's marker under the
// copy's own id.
TEST(FileCommandsEndToEnd, APhotoIsCopiedIntoSeveralFoldersAndSoIsItsCopy) {
  TempDir dir;
  const fs::path root = dir / "shots";
  test::write_text(root / "photo.jpg", "jpeg bytes");
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", (dir / "profile").string()}, {"HOME", dir.path().string()}});
  ASSERT_TRUE(q.started());
  ok_value(q.call(1, "index_folder", R"({"rootFolder":)" + quoted(root) + R"(,"workspaceRoots":[]})"));
  json::Value listed = ok_value(q.call(2, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
  ASSERT_EQ(listed.as_array().size(), 1u);
  const std::string photo_id = listed.as_array()[0].find("id")->as_string();
  // The marker is written into the photo's sidecar.
  ok_value(q.call(3, "set_asset_status",
                  R"({"request":{"assetIds":[")" + photo_id + R"("],"markerName":"agency"}})"));
  ASSERT_TRUE(fs::is_regular_file(root / "photo.quillet"));

  std::vector<std::string> ids{photo_id};
  int request = 4;
  for (const auto& [from, folder] : std::vector<std::pair<std::size_t, const char*>>{{0, "a"}, {0, "b"}, {1, "c"}}) {
    SCOPED_TRACE(folder);
    fs::create_directories(dir / folder);
    json::Value copied =
        ok_value(q.call(request++, "copy_assets",
                        R"({"request":{"assetIds":[")" + ids[from] + R"("],"destinationFolder":)" +
                            quoted(dir / folder) + R"(,"basenameTemplate":"{name}"}})"));
    const json::Value* assets = copied.find("assets");
    if (!assets || assets->as_array().size() != 1u) {
      ADD_FAILURE() << "no copy";
      continue;
    }
    const std::string id = assets->as_array()[0].find("id")->as_string();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    const std::string sidecar = test::read_text(dir / folder / "photo.quillet");
    EXPECT_NE(sidecar.find(id), std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("\"agency\""), std::string::npos) << sidecar;
    ids.push_back(id);
  }

  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
