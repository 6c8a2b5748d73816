/*
 * Checks the calls that read or update a few fields of stored assets, and the string function that
 * moves a path from one folder to another. The database tests save records first, then compare
 * returned values or read the tables back with plain SQL. The path cases come from a table and use
 * no database.
 */
#include "db/repository/assets/asset_fields.h"

#include <gtest/gtest.h>

#include "db/repository/asset_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::Asset;
using models::AssetType;

class AssetFieldsTest : public AssetRepositoryFixture {};

TEST_F(AssetFieldsTest, BatchUpdatesAreAllOrNothingAndSkipUnknownIds) {
  save({asset_at("a", "/r", "/r/a.jpg"), asset_at("b", "/r", "/r/b.jpg")});
  // The unknown id nope is passed over without an error, and b keeps the size and time that
  // asset_at gave it.
  ok(update_asset_size_and_mtime(pool(), {{"a", 7, "m1"}, {"nope", 8, "m2"}}));
  EXPECT_EQ(rows_of(db_, "SELECT id, file_size, modified_at_utc FROM assets ORDER BY id"),
            (std::vector<std::string>{"a|7|m1", "b|100|2024-01-01T00:00:00.000Z"}));

  ok(set_asset_captured_at(pool(), {{"a", "c1"}, {"b", "c2"}}));
  ok(set_asset_captured_at(pool(), {{"b", std::nullopt}}));
  EXPECT_EQ(rows_of(db_, "SELECT captured_at_utc FROM assets ORDER BY id"), (std::vector<std::string>{"c1", "<null>"}));

  // A failing entry (the text does not fit the NOT NULL column) undoes the batch.
  exec_ok(db_, "CREATE TRIGGER no_z BEFORE UPDATE OF captured_at_utc ON assets WHEN NEW.captured_at_utc = 'z' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Entry a precedes the refused entry b, so finding c1 afterwards shows that one failure leaves
  // the whole batch unapplied.
  Status st = set_asset_captured_at(pool(), {{"a", "new"}, {"b", "z"}});
  EXPECT_EQ(st.error(), "refused");
  EXPECT_EQ(text_of(db_, "SELECT captured_at_utc FROM assets WHERE id='a'"), "c1");

  ok(update_asset_size_and_mtime(broken_pool(), {}));
  ok(set_asset_captured_at(broken_pool(), {}));
}

TEST_F(AssetFieldsTest, Lookups) {
  Asset a = asset_at("a", "/r1", "/r1/a.jpg");
  a.imstocker_asset_id = "ims-7";
  save({a, asset_at("b", "/r2", "/r2/b.jpg"), asset_at("c", "/R2", "/R2/c.jpg")});
  EXPECT_EQ(ok(find_root_of_path(pool(), "/r1/a.jpg")), "/r1");
  EXPECT_EQ(ok(find_root_of_path(pool(), "/r1/x.jpg")), std::nullopt);
  EXPECT_EQ(ok(find_asset_by_imstocker_id(pool(), "ims-7")), "a");
  EXPECT_EQ(ok(find_asset_by_imstocker_id(pool(), "ims-8")), std::nullopt);
  std::vector<std::string> roots = ok(list_root_folders(pool()));
  // Sorted here so that the test does not depend on the order of the list; in byte order 'R' comes
  // before 'r'.
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{"/R2", "/r1", "/r2"}));
}

TEST_F(AssetFieldsTest, SidecarCandidatesBySizeAndType) {
  Asset b = asset_at("b", "/r", "/r/b.jpg");
  Asset a = asset_at("a", "/r", "/r/a.jpg");
  Asset no_sidecar = asset_at("n", "/r", "/r/n.jpg");
  Asset video = asset_at("v", "/r", "/r/v.mp4", AssetType::Video);
  Asset bigger = asset_at("g", "/r", "/r/g.jpg");
  bigger.file_size = 101;
  save({b, a, no_sidecar, video, bigger});
  exec_ok(db_, "INSERT INTO quillet_sidecar_state(asset_id,sidecar_path,content_hash) "
               "VALUES('a','p','h'),('b','p','h'),('v','p','h'),('g','p','h')");
  // The other three each miss one condition: n has no sidecar row, v is a video, and g has 101
  // bytes against asset_at's 100. b was saved first, yet a leads the result.
  std::vector<Asset> got = ok(find_sidecar_assets_by_size(pool(), 100, AssetType::Image));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[1].id, "b");
}

TEST(RebasePathPrefix, MovesPathsAtOrBelowTheOldFolderOnly) {
  struct Case {
    const char *path, *old_folder, *new_folder, *expected;
  };
  // A path moves only if it equals the old folder or goes on with a slash after it, so Trip2 stays
  // put. Trailing slashes on either folder do not count, and case must match exactly. With / as
  // the new folder the result still has a single leading slash.
  const Case cases[] = {
      {"/x/Trip/a.jpg", "/x/Trip", "/x/Holiday/", "/x/Holiday/a.jpg"},
      {"/x/Trip/day1/b.jpg", "/x/Trip/", "/x/Holiday", "/x/Holiday/day1/b.jpg"},
      {"/x/Trip", "/x/Trip//", "/x/Holiday//", "/x/Holiday"},
      {"/x/Trip2/c.jpg", "/x/Trip", "/x/Holiday", "/x/Trip2/c.jpg"},
      {"/x/TRIP/c.jpg", "/x/Trip", "/x/Holiday", "/x/TRIP/c.jpg"},
      {"/x/Tri", "/x/Trip", "/x/Holiday", "/x/Tri"},
      {"/x/Trip\\d/c.jpg", "/x/Trip", "/y", "/x/Trip\\d/c.jpg"},  // a backslash is part of a name
      {"/x/\xC3\x89t\xC3\xA9/a.jpg", "/x/\xC3\xA9t\xC3\xA9", "/y", "/x/\xC3\x89t\xC3\xA9/a.jpg"},
      {"/x/a.jpg", "/x", "/", "/a.jpg"},
  };
  for (const Case& c : cases) EXPECT_EQ(ok(rebase_path_prefix(c.path, c.old_folder, c.new_folder)), c.expected) << c.path;
  // Nothing is left of these once trailing slashes are dropped, so there is no folder to match and
  // the call must fail.
  for (const char* old_folder : {"", "/", "///"}) {
    Result<std::string> r = rebase_path_prefix("/x/a.jpg", old_folder, "/y");
    ASSERT_FALSE(r.ok()) << old_folder;
    EXPECT_TRUE(r.error().starts_with("quillet:folderPrefixEmpty")) << r.error();
  }
}

}  // namespace
}  // namespace quillet::db
