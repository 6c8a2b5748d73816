/*
 * Checks how asset ids resolve to logical assets, the groups of files that share a basename key.
 * Asking for any member gives the group's single record under its primary's id, in the order in
 * which groups are first named, and unknown ids are skipped. One reader returns whole records and
 * another only what places the files; both must agree on ids, order and members. The remaining
 * tests cover the listing by exact key and take_requested_assets, which arranges assets already
 * loaded in the order of a request.
 */
#include "db/repository/assets/logical_assets.h"

#include <gtest/gtest.h>

#include <tuple>

#include "db/repository/asset_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::Asset;

class LogicalAssetsTest : public AssetRepositoryFixture {
 protected:
  std::vector<std::string> resolve(const std::vector<std::string>& ids) {
    return ids_of(ok(load_assets_with_members(pool(), ids)));
  }
};

TEST_F(LogicalAssetsTest, AnyMemberResolvesToTheGroupOnce) {
  save({asset_at("jpg", "/x", "/x/img.jpg"), asset_at("eps", "/x", "/x/img.eps"), asset_at("other", "/x", "/x/b.jpg")});
  exec_ok(db_, "INSERT INTO logical_asset_identities VALUES('/x','/x/img','eps','2024-01-01')");
  std::vector<Asset> got = ok(load_assets_with_members(pool(), {"jpg"}));
  ASSERT_EQ(ids_of(got), std::vector<std::string>{"eps"});
  ASSERT_EQ(got[0].files.size(), 2u);
  // "other" comes first, then jpg resolves to eps. The later eps and jpg name a group already
  // given, and "missing" adds nothing.
  EXPECT_EQ(resolve({"other", "jpg", "eps", "jpg", "missing"}), (std::vector<std::string>{"other", "eps"}));
  // An empty selection is answered without a working database.
  EXPECT_TRUE(ok(load_assets_with_members(broken_pool(), {})).empty());
}

TEST_F(LogicalAssetsTest, TheNewestIdentityOfAKeyWinsWhateverItsRoot) {
  save({asset_at("jpg", "/x", "/x/img.jpg"), asset_at("eps", "/x", "/x/img.eps")});
  // Neither identity has the assets' own root /x, and the later date decides for jpg. The catalog
  // snapshot is stricter and follows an identity only under the exact root.
  exec_ok(db_, "INSERT INTO logical_asset_identities VALUES('/r1','/x/img','eps','2024-01-01'),"
               "('/r2','/x/img','jpg','2024-02-01')");
  EXPECT_EQ(resolve({"eps"}), std::vector<std::string>{"jpg"});
}

TEST_F(LogicalAssetsTest, LongSelectionsAreReadInChunks) {
  std::vector<Asset> assets;
  std::vector<std::string> ids;
  for (int i = 0; i < 401; ++i) {
    const std::string id = "a" + std::to_string(i);
    // Each id has its own stem, so there are 401 groups. Even numbers get .eps, which makes a0 the
    // vector that goes on standing for its group once a0jpg joins.
    assets.push_back(asset_at(id, "/x", "/x/" + id + (i % 2 ? ".jpg" : ".eps")));
    ids.push_back(id);
  }
  assets.push_back(asset_at("a0jpg", "/x", "/x/a0.jpg"));  // joins a0's group
  save(assets);
  std::vector<std::string> one_by_one;
  for (const std::string& id : ids)
    for (std::string& got : resolve({id})) one_by_one.push_back(got);
  // One long selection must equal 401 single ones. A group that was lost, repeated or moved where
  // two chunks meet would show as a difference.
  EXPECT_EQ(resolve(ids), one_by_one);
  // This keeps the comparison above from passing on two lists that are equally short.
  EXPECT_EQ(one_by_one.size(), 401u);
  EXPECT_EQ(ok(load_assets_with_members(pool(), {"a0jpg"}))[0].files.size(), 2u);
}

TEST_F(LogicalAssetsTest, AssetsWithoutBasenameKeyAreNeverGrouped) {
  Asset a = asset_at("a", "/x", "/x/a.jpg");
  Asset b = asset_at("b", "/x", "/x/b.jpg");
  // If an empty key counted as a key, these two unrelated files would become one group.
  a.basename_key = b.basename_key = "";
  save({a, b});
  std::vector<Asset> got = ok(load_assets_with_members(pool(), {"a", "b", "a"}));
  ASSERT_EQ(ids_of(got), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got[0].files.size(), 1u);
  EXPECT_EQ(got[1].files.size(), 1u);
}

// The file records of a selection are the whole records with only what places
// their files: groups of one file, made from their own rows, and groups of
// several alike, in the same order, each once.
TEST_F(LogicalAssetsTest, FileRecordsAreTheWholeRecordsInPart) {
  Asset lone = asset_at("lone", "/x", "/x/lone.ai", models::AssetType::Vector);
  lone.basename_key = "";
  Asset props = asset_at("props", "/x", "/x/props.jpg");
  props.ims_props_path = "/x/props.jpg.ims-props";
  props.ims_xmp_path = "/x/props.xmp";
  props.file_size = 42;
  // The rows cover a file without a key, a single file with sidecar paths, and a group of three
  // whose identity below names png. The byte 0xff never occurs in UTF-8, so the last id is not
  // valid text.
  save({lone, props, asset_at("jpg", "/x", "/x/img.jpg"), asset_at("eps", "/x", "/x/img.eps"),
        asset_at("png", "/x", "/x/img.png"), asset_at("odd\xff", "/x", "/x/odd.jpg")});
  exec_ok(db_, "INSERT INTO logical_asset_identities VALUES('/x','/x/img','png','2024-01-01')");
  // These are the fields that a file record must carry. The two kinds of record are compared on
  // them alone, since a file record is only part of the whole one.
  auto placed = [](const Asset& a) {
    return std::tuple(a.id, a.file_name, a.full_path, a.asset_type, a.file_size, a.basename_key, a.ims_props_path,
                      a.ims_xmp_path, a.files, a.preview_path);
  };
  // The last list holds an id that is not UTF-8, which is read the other way.
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{"jpg", "lone", "missing", "props", "eps", "lone", "png", "props"},
        std::vector<std::string>{"eps", "lone", "odd\xff", "jpg"}}) {
    const std::vector<Asset> whole = ok(load_assets_with_members(pool(), ids));
    const std::vector<Asset> files = ok(load_asset_files_with_members(pool(), ids));
    // The first list resolves to png, lone, props. The sizes have to match before the loop below
    // uses one index for both vectors.
    ASSERT_EQ(ids_of(files), ids_of(whole));
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(placed(files[i]), placed(whole[i])) << whole[i].id;
  }
  EXPECT_EQ(ids_of(ok(load_asset_files_with_members(pool(), {"jpg", "props", "eps"}))),
            (std::vector<std::string>{"png", "props"}));
  EXPECT_TRUE(ok(load_asset_files_with_members(broken_pool(), {})).empty());
}

TEST_F(LogicalAssetsTest, BasenameListingComparesKeysExactly) {
  save({asset_at("b", "/x", "/x/Img.png"), asset_at("a", "/x", "/x/Img.eps"), asset_at("c", "/x", "/x/img.jpg")});
  // This listing returns the assets themselves, not groups, so both files with the key /x/Img
  // appear. /x/img.jpg differs in case and is left out.
  EXPECT_EQ(ids_of(ok(list_assets_by_basename(pool(), "/x/Img"))), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ok(list_assets_by_basename(pool(), "/x/IMG")).empty());
}

TEST(TakeRequestedAssets, InRequestOrderEachOnce) {
  // Each call builds a fresh map because take_requested_assets is handed the map to take from.
  auto loaded = [] {
    std::unordered_map<std::string, Asset> m;
    m["a"] = asset_at("a", "/x", "/x/a.jpg");
    m["b"] = asset_at("b", "/x", "/x/b.jpg");
    return m;
  };
  EXPECT_EQ(ids_of(ok(take_requested_assets(loaded(), {"b", "a"}))), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids_of(ok(take_requested_assets(loaded(), {"b"}))), std::vector<std::string>{"b"});
  // The first "a" uses up the entry and the second finds none, so a request must be free of
  // duplicates before it gets here.
  Result<std::vector<Asset>> twice = take_requested_assets(loaded(), {"a", "a"});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "quillet:assetNotInCatalog");
}

}  // namespace
}  // namespace quillet::db
