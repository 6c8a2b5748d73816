// Folder scans, single-file indexing and the catalog listing as the front end
// drives them: the real program over its standard streams.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

// Starts the built program with its data directory in a temporary folder and sends it numbered
// requests, each answered under the same id. All calls go to one process, so the listings depend
// on the scan before them. The test ends by closing the input and expecting a clean exit code.
TEST(CatalogScanEndToEnd, ScanListIndexOneFile) {
  TempDir dir;
  const fs::path root = dir / "shots";
  fs::create_directories(root);
  test::write_text(root / "photo.jpg", "jpeg preview bytes");
  test::write_text(root / "photo.eps", "eps source bytes");
  test::write_text(root / "readme.txt", "text");
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", (dir / "profile").string()}});
  ASSERT_TRUE(q.started());

  // A missing root fails only this request; the process goes on to answer the next ones.
  EXPECT_EQ(q.call(1, "index_folder", R"({"rootFolder":")" + (dir / "nope").string() + R"(","workspaceRoots":[]})"),
            R"({"id":1,"err":"quillet:folderMissing|)" + (dir / "nope").string() + "\"}");

  json::Value scanned = ok_value(q.call(2, "index_folder", R"({"rootFolder":)" + quoted(root) + R"(,"workspaceRoots":[]})"));
  // Three files are seen but one asset results: photo.jpg and photo.eps share a stem and are
  // grouped, and readme.txt yields none.
  EXPECT_EQ(scanned.find("scannedFiles")->as_u64(), 3u);
  EXPECT_EQ(scanned.find("indexedFiles")->as_u64(), 1u);

  json::Value listed = ok_value(q.call(3, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
  ASSERT_EQ(listed.as_array().size(), 1u);
  const json::Value& group = listed.as_array()[0];
  // The eps file gives the asset its path, and the jpg remains listed among its files.
  EXPECT_EQ(group.find("fullPath")->as_string(), (root / "photo.eps").string());
  EXPECT_EQ(group.find("files")->as_array().size(), 2u);
  json::Value cached = ok_value(q.call(4, "load_cached_assets", R"({"rootFolder":)" + quoted(root) + "}"));
  ASSERT_EQ(cached.as_array().size(), 1u);
  EXPECT_EQ(cached.as_array()[0].find("id")->as_string(), group.find("id")->as_string());

  // A file of an unsupported kind is answered with null, not with an error.
  EXPECT_EQ(q.call(5, "index_file", R"({"fullPath":)" + quoted(root / "readme.txt") + "}"), R"({"id":5,"ok":null})");
  test::write_text(dir / "loose" / "single.png", "png bytes");
  json::Value once = ok_value(q.call(6, "index_file", R"({"fullPath":)" + quoted(dir / "loose" / "single.png") + "}"));
  json::Value twice = ok_value(q.call(7, "index_file", R"({"fullPath":)" + quoted(dir / "loose" / "single.png") + "}"));
  // Indexing the same file again must return the existing asset, not a second one.
  EXPECT_EQ(once.find("id")->as_string(), twice.find("id")->as_string());
  // The file lies outside the scanned root, so its own folder becomes the root.
  EXPECT_EQ(once.find("rootFolder")->as_string(), (dir / "loose").string());

  // End of input is what lets the program finish, so this has to come before the wait.
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
