/*
 * Checks that renaming a folder rewrites the path text stored in assets, ims_props_documents and
 * logical_asset_identities, and that a rename which fails leaves the asset rows as they were. The
 * tests save rows, call rename_folder_in_catalog with the old folder, the new one and a flag for a
 * registered root, and compare the rows afterwards. The folders exist only as text in the
 * database. The last test covers the rename markers, which are kept by transaction id and are
 * inserted, listed and deleted by functions of their own.
 */
#include "db/repository/assets/folder_rename.h"

#include <gtest/gtest.h>

#include "db/repository/asset_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class FolderRenameTest : public AssetRepositoryFixture {
 protected:
  // Ordering by id gives a fixed sequence, so a test can compare the whole table and also notice
  // rows that should not have changed.
  std::vector<std::string> paths() {
    return rows_of(db_, "SELECT id, root_folder, parent_folder, full_path, basename_key FROM assets ORDER BY id");
  }
};

TEST_F(FolderRenameTest, RewritesEverythingBelowTheFolderAndNothingElse) {
  models::Asset a = asset_at("a", "/x", "/x/Trip/a.jpg");
  a.ims_props_path = "/x/Trip/a.ims-props";
  a.ims_xmp_path = "/x/Trip/a.xmp";
  // The neighbours are chosen to catch loose matching. Trip2 shares the prefix text and TRIP
  // differs only in case. As a LIKE pattern, 100%_done would also match 100x_done, with % taking
  // the x and _ the underscore.
  save({a, asset_at("b", "/x", "/x/Trip/day1/b.jpg"), asset_at("c", "/x", "/x/Trip2/c.jpg"),
        asset_at("upper", "/x", "/x/TRIP/u.jpg"), asset_at("pct", "/x", "/x/100%_done/p.jpg"),
        asset_at("pct2", "/x", "/x/100x_done/q.jpg")});
  exec_ok(db_, "INSERT INTO ims_props_documents(asset_id,path,raw_json) VALUES('a','/x/Trip/a.ims-props','{}')");
  exec_ok(db_, "INSERT INTO logical_asset_identities VALUES('/x','/x/Trip/a','a','t'),('/x','/x/TRIP/u','upper','t')");

  // The slash at the end of the old folder does not matter: /x/Trip/a.jpg becomes
  // /x/Holiday/a.jpg. The flag is false, so root_folder stays /x, and only the ids of moved assets
  // are returned.
  std::vector<std::string> ids = ok(rename_folder_in_catalog(pool(), "/x/Trip/", "/x/Holiday", false));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(paths(), (std::vector<std::string>{
                         "a|/x|/x/Holiday|/x/Holiday/a.jpg|/x/Holiday/a",
                         "b|/x|/x/Holiday/day1|/x/Holiday/day1/b.jpg|/x/Holiday/day1/b",
                         "c|/x|/x/Trip2|/x/Trip2/c.jpg|/x/Trip2/c",
                         "pct|/x|/x/100%_done|/x/100%_done/p.jpg|/x/100%_done/p",
                         "pct2|/x|/x/100x_done|/x/100x_done/q.jpg|/x/100x_done/q",
                         "upper|/x|/x/TRIP|/x/TRIP/u.jpg|/x/TRIP/u",
                     }));
  EXPECT_EQ(rows_of(db_, "SELECT ims_props_path, ims_xmp_path FROM assets WHERE id='a'"),
            std::vector<std::string>{"/x/Holiday/a.ims-props|/x/Holiday/a.xmp"});
  // Sidecar paths that were NULL stay NULL; the rewrite must not turn them into text.
  EXPECT_EQ(rows_of(db_, "SELECT ims_props_path, ims_xmp_path FROM assets WHERE id='b'"),
            std::vector<std::string>{"<null>|<null>"});
  EXPECT_EQ(text_of(db_, "SELECT path FROM ims_props_documents"), "/x/Holiday/a.ims-props");
  EXPECT_EQ(rows_of(db_, "SELECT basename_key, asset_id FROM logical_asset_identities ORDER BY asset_id"),
            (std::vector<std::string>{"/x/Holiday/a|a", "/x/TRIP/u|upper"}));

  // Special characters of patterns match only themselves.
  EXPECT_EQ(ok(rename_folder_in_catalog(pool(), "/x/100%_done", "/x/done", false)),
            std::vector<std::string>{"pct"});
  // Running a finished rename again changes nothing.
  EXPECT_TRUE(ok(rename_folder_in_catalog(pool(), "/x/Trip", "/x/Holiday", false)).empty());
}

TEST_F(FolderRenameTest, ARegisteredRootMovesItsRowsAndIdentities) {
  // "odd" is registered under the root although its file lies elsewhere. Its root_folder must
  // follow the rename, but its path and key must not, and its id is not among those returned.
  save({asset_at("a", "/x/Root", "/x/Root/a.jpg"), asset_at("odd", "/x/Root", "/elsewhere/o.jpg")});
  exec_ok(db_, "INSERT INTO logical_asset_identities VALUES('/x/Root','/elsewhere/o','odd','t')");
  EXPECT_EQ(ok(rename_folder_in_catalog(pool(), "/x/Root", "/x/New", true)), std::vector<std::string>{"a"});
  EXPECT_EQ(paths(), (std::vector<std::string>{"a|/x/New|/x/New|/x/New/a.jpg|/x/New/a",
                                               "odd|/x/New|/elsewhere|/elsewhere/o.jpg|/elsewhere/o"}));
  // The key /elsewhere/o is outside the renamed folder, so this identity can only be found by its
  // root.
  EXPECT_EQ(text_of(db_, "SELECT root_folder FROM logical_asset_identities"), "/x/New");
}

TEST_F(FolderRenameTest, ConflictsAndEmptyFoldersChangeNothing) {
  save({asset_at("a", "/x", "/x/Trip/a.jpg"), asset_at("b", "/x", "/x/Trip/b.jpg"),
        asset_at("held", "/x", "/x/Holiday/b.jpg")});
  const std::vector<std::string> before = paths();
  // /x/Trip/b.jpg would land on the path that "held" already has. Nothing stands in the way of
  // a.jpg, yet it must stay put as well: the rename succeeds or fails as a whole.
  Result<std::vector<std::string>> r = rename_folder_in_catalog(pool(), "/x/Trip", "/x/Holiday", false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("UNIQUE"), std::string::npos) << r.error();
  EXPECT_EQ(paths(), before);
  // Without their trailing slashes all three are empty, and an empty prefix would match every path
  // in the catalog.
  for (const char* empty : {"", "/", "//"}) {
    r = rename_folder_in_catalog(pool(), empty, "/y", true);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("quillet:folderPrefixEmpty")) << r.error();
  }
  EXPECT_EQ(paths(), before);
}

TEST_F(FolderRenameTest, Markers) {
  ok(insert_folder_rename_commit(pool(), "t1", "/x/a", "/x/b", true));
  ok(insert_folder_rename_commit(pool(), "t2", "/x/c", "/x/d", false));
  // A transaction id can be inserted once. Relocation markers differ here, as committing one again
  // renews it.
  EXPECT_FALSE(insert_folder_rename_commit(pool(), "t1", "/x/a", "/x/b", true).ok());
  // The flag is stored as a number, and 7 reads back as true just as 1 does.
  exec_ok(db_, "INSERT INTO folder_rename_commits VALUES('t3','/p','/q',7,'t')");
  std::vector<FolderRenameCommit> got = ok(list_folder_rename_commits(pool()));
  // The test does not depend on the order of the listing, so it sorts by id before comparing.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.transaction_id < b.transaction_id; });
  EXPECT_EQ(got, (std::vector<FolderRenameCommit>{
                     {"t1", "/x/a", "/x/b", true}, {"t2", "/x/c", "/x/d", false}, {"t3", "/p", "/q", true}}));
  ok(delete_folder_rename_commit(pool(), "t1"));
  // Deleting a marker that is already gone succeeds, so a cleanup can be repeated.
  ok(delete_folder_rename_commit(pool(), "t1"));
  EXPECT_EQ(ok(list_folder_rename_commits(pool())).size(), 2u);
}

}  // namespace
}  // namespace quillet::db
