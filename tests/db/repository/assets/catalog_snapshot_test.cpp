/*
 * Checks how the catalog is read into records: which assets a list of root folders or a collection
 * selects, how assets sharing a basename key merge into one record, and in what order the records
 * come back. Each test saves assets through the fixture, adds collection or identity rows by SQL
 * where it needs them, and then reads through pool(). load_catalog_records works from rows alone,
 * so paths such as /x/Photos need not exist on disk. load_catalog_view also looks at the files,
 * and the test that expects it to drop records makes real ones under dir_.
 */
#include "db/repository/assets/catalog_snapshot.h"

#include <gtest/gtest.h>

#include <fstream>

#include "db/repository/asset_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::Asset;

class CatalogSnapshotTest : public AssetRepositoryFixture {
 protected:
  std::vector<std::string> records(const std::vector<std::string>& roots) {
    return ids_of(ok(load_catalog_records(pool(), roots)));
  }
  // The collection row is inserted with OR IGNORE so that a further call can reuse it. ASSERT_TRUE
  // in a helper returns from the helper only; the calling test goes on.
  void add_to_collection(const std::string& asset_id) {
    exec_ok(db_, "INSERT OR IGNORE INTO collections(id,name,title,created_at_utc) VALUES('c','c','C','t')");
    Status st = db_.execute("INSERT INTO collection_assets(collection_id,asset_id,added_at_utc) VALUES('c',?1,'t')",
                            asset_id);
    ASSERT_TRUE(st.ok()) << st.error();
  }
};

TEST_F(CatalogSnapshotTest, RootsSelectWholeFoldersWithLetterCaseKept) {
  save({asset_at("in", "/x/Photos", "/x/Photos/a.jpg"), asset_at("deep", "/x/Photos", "/x/Photos/d/b.jpg"),
        asset_at("sibling", "/x/PhotosOld", "/x/PhotosOld/a.jpg"),
        asset_at("upper", "/x/PHOTOS", "/x/PHOTOS/c.jpg")});
  // A root matches whole path components: /x/PhotosOld begins with the same text but is another
  // folder. "in" precedes "deep" because a.jpg sorts before d/b.jpg.
  EXPECT_EQ(records({"/x/Photos"}), (std::vector<std::string>{"in", "deep"}));
  EXPECT_EQ(records({"/x/Photos/"}), records({"/x/Photos"}));
  EXPECT_EQ(records({"/x/photos"}), std::vector<std::string>{});
  // A root given twice still yields each record once.
  EXPECT_EQ(records({"/x/PHOTOS", "/x/PHOTOS"}), std::vector<std::string>{"upper"});
  EXPECT_EQ(records({"/"}).size(), 4u);
  EXPECT_EQ(records({""}), std::vector<std::string>{});  // an empty root is no root
  EXPECT_EQ(records({}), std::vector<std::string>{});
}

TEST_F(CatalogSnapshotTest, CollectionsBringTheirLogicalAssetsFromAnywhere) {
  save({asset_at("jpg", "/o", "/o/img.jpg"), asset_at("eps", "/o", "/o/img.eps"), asset_at("lone", "/o", "/o/z.jpg"),
        asset_at("in", "/r", "/r/a.jpg")});
  add_to_collection("jpg");  // a member that the group's primary (eps) is not
  // With no roots, the collection alone selects. Its member jpg brings the whole group with it, so
  // the record is eps with two files, while "lone" in the same folder stays out.
  std::vector<Asset> got = ok(load_catalog_records(pool(), {}));
  ASSERT_EQ(ids_of(got), std::vector<std::string>{"eps"});
  EXPECT_EQ(got[0].files.size(), 2u);
  // Roots and collections add up, and the result is sorted as one list: /o/img.eps comes before
  // /r/a.jpg.
  EXPECT_EQ(records({"/r"}), (std::vector<std::string>{"eps", "in"}));
}

TEST_F(CatalogSnapshotTest, GroupsFollowBasenameKeysAndIdentitiesOfTheExactRoot) {
  save({asset_at("jpg", "/x", "/x/img.jpg"), asset_at("eps", "/x", "/x/img.eps")});
  EXPECT_EQ(records({"/x"}), std::vector<std::string>{"eps"});  // the ranking prefers the vector
  exec_ok(db_, "INSERT INTO logical_asset_identities(root_folder,basename_key,asset_id) VALUES('/X','/x/img','jpg')");
  EXPECT_EQ(records({"/x"}), std::vector<std::string>{"eps"});  // another root text gives no preference
  // An identity row whose root matches exactly overrides the ranking, so jpg now stands for the
  // group. The eps file remains a member of it.
  exec_ok(db_, "INSERT INTO logical_asset_identities(root_folder,basename_key,asset_id) VALUES('/x','/x/img','jpg')");
  std::vector<Asset> got = ok(load_catalog_records(pool(), {"/x"}));
  ASSERT_EQ(ids_of(got), std::vector<std::string>{"jpg"});
  ASSERT_EQ(got[0].files.size(), 2u);
}

TEST_F(CatalogSnapshotTest, GroupsNeverSpanTwoRoots) {
  Asset a = asset_at("a", "/x", "/x/img.jpg");
  Asset b = asset_at("b", "/y", "/x/img.eps");  // the same key, catalogued under another root
  save({a, b, asset_at("c", "/x", "/x/img.png")});
  // Selection goes by path, so b is found below /x although its root is /y. Grouping needs the
  // same root and the same key /x/img: b stays alone, while a and c merge under c.
  std::vector<Asset> got = ok(load_catalog_records(pool(), {"/x"}));
  ASSERT_EQ(ids_of(got), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(got[0].files.size(), 1u);
  EXPECT_EQ(got[1].files.size(), 2u);  // a and c
}

TEST_F(CatalogSnapshotTest, AssetsWithoutBasenameKeyStandAlone) {
  Asset a = asset_at("a", "/x", "/x/one.jpg");
  Asset b = asset_at("b", "/x", "/x/two.jpg");
  // The key of c is its path without the last extension, /x/one.jpg. If a missing key were
  // replaced by the full path, a and c would wrongly become one group.
  Asset c = asset_at("c", "/x", "/x/one.jpg.eps");  // its key is a's path
  a.basename_key = b.basename_key = "";
  save({a, b, c});
  std::vector<Asset> got = ok(load_catalog_records(pool(), {"/x"}));
  EXPECT_EQ(ids_of(got), (std::vector<std::string>{"a", "c", "b"}));
  for (const Asset& r : got) EXPECT_EQ(r.files.size(), 1u) << r.id;
}

TEST_F(CatalogSnapshotTest, OrderedByLowerCasedPath) {
  save({asset_at("c", "/a", "/a/c.jpg"), asset_at("B", "/a", "/a/B.jpg"), asset_at("z", "/a", "/a/Z/x.jpg")});
  // Plain byte order would give B, z, c, since capitals sort before small letters. Lower-cased,
  // the paths are /a/b.jpg, /a/c.jpg and /a/z/x.jpg.
  EXPECT_EQ(records({"/a"}), (std::vector<std::string>{"B", "c", "z"}));
}

TEST_F(CatalogSnapshotTest, TheViewDropsRecordsWhoseFileIsGone) {
  const std::string root = (dir_ / "lib").string();
  // This makes a directory whose name looks like an image, to show that existing is not enough to
  // stay in the view. It also creates root itself, which the stream below needs before it can
  // write here.jpg.
  std::filesystem::create_directories(root + "/folder.jpg");
  std::ofstream(root + "/here.jpg") << "x";
  save({asset_at("here", root, root + "/here.jpg"), asset_at("gone", root, root + "/gone.jpg"),
        asset_at("dir", root, root + "/folder.jpg")});
  EXPECT_EQ(ids_of(ok(load_catalog_view(pool(), {root}))), std::vector<std::string>{"here"});
  EXPECT_EQ(ok(load_catalog_records(pool(), {root})).size(), 3u);
}

TEST_F(CatalogSnapshotTest, ARowThatFailsToMapFailsTheRead) {
  save({asset_at("a", "/x", "/x/a.jpg")});
  exec_ok(db_, "UPDATE assets SET filename=X'00'");  // NOT NULL keeps NULL out; a blob fails the same way
  // One unreadable row fails the whole read instead of being skipped. The view reports the mapping
  // error too, rather than quietly leaving the record out.
  Result<std::vector<Asset>> r = load_catalog_view(pool(), {"/x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid column type Blob at index: 3, name: filename");
  EXPECT_FALSE(load_catalog_records(pool(), {"/x"}).ok());
}

}  // namespace
}  // namespace quillet::db
