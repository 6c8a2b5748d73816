#include "models/catalog/asset_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "support/temp_dir.h"

namespace quillet::models {
namespace {

namespace fs = std::filesystem;

// Creates a small file under the folder and returns its path as text.
std::string touch(const quillet::test::TempDir& dir, const std::string& rel) {
  quillet::test::write_text(dir / rel, "x");
  return (dir / rel).string();
}

Asset asset(std::string id, std::string path) {
  Asset a;
  a.id = std::move(id);
  a.full_path = std::move(path);
  return a;
}

std::vector<std::string> ids(const std::vector<Asset>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a.id);
  return out;
}

TEST(AssetOwnedFiles, PlainCompoundAndSidecars) {
  quillet::test::TempDir dir;
  std::string jpg = touch(dir, "IMG.jpg");
  Asset plain = asset("a", jpg);
  EXPECT_EQ(asset_owned_files(plain), std::vector<fs::path>{jpg});
  plain.preview_path = dir.path() / "IMG.png";
  EXPECT_EQ(asset_owned_files(plain), (std::vector<fs::path>{jpg, dir.path() / "IMG.png"}));

  // Derived siblings count only when they exist as regular files; an
  // .ims-props path given in another case is another file on Linux.
  std::string props = touch(dir, "IMG.ims-props");
  std::string quillet = touch(dir, "IMG.quillet");
  fs::create_directories(dir.path() / "IMG.quillet.d");
  Asset a = asset("a", jpg);
  a.ims_props_path = props;
  a.ims_xmp_path = dir.path() / "IMG.xmp";
  EXPECT_EQ(asset_owned_files(a),
            (std::vector<fs::path>{jpg, dir.path() / "IMG.xmp", props, quillet}));
  a.ims_props_path = (dir.path() / "img.IMS-PROPS").string();
  EXPECT_EQ(asset_owned_files(a).size(), 5u);

  // With members the members' paths stand in for fullPath and previewPath.
  Asset compound = a;
  compound.ims_props_path.reset();
  compound.ims_xmp_path.reset();
  compound.preview_path = "/elsewhere/p.jpg";
  compound.files = {{"a", "IMG.eps", (dir.path() / "IMG.eps").string(), "eps", AssetFileRole::Main,
                     AssetType::Vector, 1},
                    {"b", "IMG.jpg", jpg, "jpg", AssetFileRole::Preview, AssetType::Image, 1}};
  EXPECT_EQ(asset_owned_files(compound),
            (std::vector<fs::path>{dir.path() / "IMG.eps", jpg, props, quillet}));
}

TEST(RetainAssetsMatching, PrefixesIdsAndMembers) {
  Asset member_in_collection = asset("m", "/elsewhere/m.eps");
  member_in_collection.files.push_back({"m2", "m.jpg", "/elsewhere/m.jpg", "jpg",
                                        models::AssetFileRole::Preview, models::AssetType::Image, 1});
  const std::vector<Asset> all = {asset("a", "/data/a.jpg"),     asset("b", "/database/b.jpg"),
                                  asset("c", "/data"),            asset("d", "/Data/d.jpg"),
                                  asset("e", "/other/e.jpg"),     member_in_collection,
                                  asset("f", "/root/f.jpg")};
  struct Case {
    std::vector<std::string> prefixes;
    std::unordered_set<std::string> ids;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      // A prefix matches whole folder components only, and letter case counts.
      {{"/data"}, {}, {"a", "c"}},
      {{"/data/"}, {}, {"a"}},
      {{"/dat"}, {}, {}},
      {{"/"}, {}, {"a", "b", "c", "d", "e", "m", "f"}},
      // Collections: by id, or by the id of a member file.
      {{}, {"e"}, {"e"}},
      {{}, {"m2"}, {"m"}},
      {{"/root"}, {"e", "m2"}, {"e", "m", "f"}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Asset> assets = all;
    retain_assets_matching(assets, c.prefixes, c.ids);
    EXPECT_EQ(ids(assets), c.kept) << (c.prefixes.empty() ? "" : c.prefixes[0]);
  }
}

TEST(RetainExistingAssetFiles, KeepsRegularFilesOnly) {
  fs::path dir = fs::temp_directory_path() / ("quillet-keyed-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "folder.jpg");
  std::ofstream(dir / "real.jpg") << "x";
  fs::create_symlink(dir / "real.jpg", dir / "link.jpg");
  std::vector<Asset> assets = {asset("1", (dir / "real.jpg").string()),
                               asset("2", (dir / "folder.jpg").string()),
                               asset("3", (dir / "gone.jpg").string()),
                               asset("4", (dir / "link.jpg").string())};
  retain_existing_asset_files(assets);
  EXPECT_EQ(ids(assets), (std::vector<std::string>{"1", "4"}));
  fs::remove_all(dir);
}

TEST(AssetRows, RemoveAssetRows) {
  auto rows = json::parse_json_value(R"([{"assetId":"A"},{"assetId":"B"},{"assetId":"A","x":1},7,{"assetId":1}])");
  auto list = rows->as_array();
  remove_asset_rows(list, "A");
  EXPECT_EQ(json::write_compact(json::Value(list)), R"([{"assetId":"B"},7,{"assetId":1}])");
  remove_asset_rows(list, "none");
  EXPECT_EQ(list.size(), 3u);
}

}  // namespace
}  // namespace quillet::models
