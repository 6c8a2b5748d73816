/*
 * Exercises saving, loading, listing and deleting whole asset rows. Most tests save records
 * through the fixture, some then alter the tables with raw SQL, and the checks look at what the
 * load calls return or what the tables still hold. Two rules recur: a batch is saved as a whole or
 * not at all, and records loaded by id follow the order of the ids asked for. The tests with bad
 * column values rely on SQLite keeping a value whose type differs from the declared one.
 */
#include "db/repository/assets/asset_rows.h"

#include <gtest/gtest.h>

#include "db/repository/asset_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::Asset;
using models::AssetType;

class AssetRowsTest : public AssetRepositoryFixture {};

// Fills the optional fields as well, so that comparing the loaded record with this one covers
// their columns too. The file size is above 4,294,967,295 and would be cut short by any 32-bit
// step on the way.
Asset full_record() {
  Asset a = asset_at("a1", "/r", "/r/day/IMG_1.JPG", AssetType::Video);
  a.file_size = 5'000'000'000;
  a.width = 1920;
  a.height = 1080;
  a.duration_ms = 12'345;
  a.frame_rate = 29.97;
  a.codec = "h264";
  a.created_at_utc = "2024-01-02T00:00:00.000Z";
  a.captured_at_utc = "2024-01-03T00:00:00.000Z";
  a.ims_props_path = "/r/day/IMG_1.ims-props";
  a.ims_xmp_path = "/r/day/IMG_1.xmp";
  a.imstocker_asset_id = "ims-1";
  a.imstocker_switched_type = "release";
  a.ims_props_modified_at_utc = "m";
  a.ims_props_hash = "h";
  a.ims_props_updated_at = "u";
  a.ims_metadata_set_names = {"", "shutterstock"};
  a.ims_marker_count = 3;
  a.ims_external_conflict = true;
  a.ims_external_changed_at = "c";
  return a;
}

TEST_F(AssetRowsTest, SavedRecordsReadBackWhole) {
  const Asset a = full_record();
  const Asset b = asset_at("b1", "/r", "/r/b.png");
  save({a, b});
  // a has its optional fields set and b leaves them unset, so both the filled and the empty form
  // of those columns must survive the round trip.
  EXPECT_EQ(ok(load_asset(pool(), "a1")), a);
  EXPECT_EQ(ok(find_asset_by_path(pool(), "/r/b.png")), b);
  EXPECT_EQ(text_of(db_, "SELECT ims_metadata_sets_json FROM assets WHERE id='a1'"), R"(["","shutterstock"])");
  EXPECT_FALSE(ok(load_asset(pool(), "nope")).has_value());
  EXPECT_FALSE(ok(find_asset_by_path(pool(), "/r/B.png")).has_value());
  EXPECT_EQ(ok(list_asset_ids(pool())), (std::unordered_set<std::string>{"a1", "b1"}));
}

TEST_F(AssetRowsTest, SavingAnExistingIdKeepsItsDependentRows) {
  save({asset_at("a1", "/r", "/r/a.jpg")});
  exec_ok(db_, "INSERT INTO asset_metadata(asset_id,title) VALUES('a1','Kept')");
  exec_ok(db_, "INSERT INTO collections(id,name,title,created_at_utc) VALUES('c','c','C','t')");
  exec_ok(db_, "INSERT INTO collection_assets(collection_id,asset_id,added_at_utc) VALUES('c','a1','t')");
  Asset moved = asset_at("a1", "/r", "/r/sub/a.jpg");
  // The save has to update the row in place: the title and the collection entry hang on id a1 and
  // must outlive the change of path.
  save({moved});
  EXPECT_EQ(ok(load_asset(pool(), "a1"))->full_path, "/r/sub/a.jpg");
  EXPECT_EQ(text_of(db_, "SELECT title FROM asset_metadata WHERE asset_id='a1'"), "Kept");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM collection_assets"), 1);
}

TEST_F(AssetRowsTest, TwoIdsClaimingOnePathAreRefusedNamingBoth) {
  save({asset_at("old", "/r1", "/r1/x.jpg")});
  // new1 conflicts with nothing and comes first; new2 asks for the path that old holds. The error
  // has to give both ids and both roots, so that a user can tell which record is in the way.
  Status st = save_asset(pool(), {asset_at("new1", "/r2", "/r2/y.jpg"), asset_at("new2", "/r2", "/r1/x.jpg")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "quillet:dbSaveAsset|/r1/x.jpg is already catalogued as asset old under root /r1 (attempted new asset "
            "new2 under root /r2)");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM assets"), 1);  // new1 was rolled back too

  // Within one batch as well; the same asset twice is no conflict.
  st = save_asset(pool(), {asset_at("p", "/r", "/r/z.jpg"), asset_at("q", "/r", "/r/z.jpg")});
  // p is not in the table before this call, so the conflict check must also see the records that
  // come earlier in the same batch.
  EXPECT_NE(st.error().find("/r/z.jpg is already catalogued as asset p"), std::string::npos) << st.error();
  ok(save_asset(pool(), {asset_at("p", "/r", "/r/z.jpg"), asset_at("p", "/r", "/r/z.jpg")}));
}

TEST_F(AssetRowsTest, EmptyBatchesNeedNoConnection) {
  ok(save_asset(broken_pool(), {}));
  ok(delete_asset_rows(broken_pool(), {}));
  EXPECT_TRUE(ok(load_assets_by_ids(broken_pool(), {})).empty());
  // A load with a real id does need the connection. Its failure proves that the pool is broken and
  // that the successes above came from the empty input.
  EXPECT_FALSE(load_asset(broken_pool(), "a").ok());
}

TEST_F(AssetRowsTest, ColumnReadsFailOrFallBackAsTheColumnAllows) {
  save({asset_at("a", "/r", "/r/a.jpg")});
  struct Case {
    const char* set;
    // True when the whole load must return an error; false when the field is converted or takes a
    // fallback.
    bool fails;
    std::function<void(const Asset&)> check;
  };
  // A fallback depends on the column. An unknown asset_type number becomes Unknown, but text there
  // is an error, and so is 4294967296, which is 2^32 and would wrap to 0 in 32 bits. A bad marker
  // count gives 0, and any JSON that is not one complete array gives an empty list, though
  // trailing spaces are accepted. X'41' is a one-byte blob: codec and captured_at_utc refuse it,
  // while basename_key and ims_external_changed_at read as empty or unset.
  const std::vector<Case> cases = {
      {"asset_type=7", false, [](const Asset& a) { EXPECT_EQ(a.asset_type, AssetType::Unknown); }},
      {"asset_type=-1", false, [](const Asset& a) { EXPECT_EQ(a.asset_type, AssetType::Unknown); }},
      {"asset_type=2", false, [](const Asset& a) { EXPECT_EQ(a.asset_type, AssetType::Video); }},
      {"asset_type='x'", true, nullptr},
      {"asset_type=4294967296", true, nullptr},
      {"ims_marker_count=-5", false, [](const Asset& a) { EXPECT_EQ(a.ims_marker_count, 0u); }},
      {"ims_marker_count='x'", false, [](const Asset& a) { EXPECT_EQ(a.ims_marker_count, 0u); }},
      {"ims_external_conflict=2", false, [](const Asset& a) { EXPECT_TRUE(a.ims_external_conflict); }},
      {"ims_external_conflict='yes'", false, [](const Asset& a) { EXPECT_FALSE(a.ims_external_conflict); }},
      {"ims_external_changed_at=X'41'", false, [](const Asset& a) { EXPECT_FALSE(a.ims_external_changed_at); }},
      {"ims_metadata_sets_json='{\"a\":1}'", false, [](const Asset& a) { EXPECT_TRUE(a.ims_metadata_set_names.empty()); }},
      {"ims_metadata_sets_json='not json'", false, [](const Asset& a) { EXPECT_TRUE(a.ims_metadata_set_names.empty()); }},
      {"ims_metadata_sets_json='[\"a\"] x'", false, [](const Asset& a) { EXPECT_TRUE(a.ims_metadata_set_names.empty()); }},
      {"ims_metadata_sets_json='[\"a\",\"b\"]  '", false,
       [](const Asset& a) { EXPECT_EQ(a.ims_metadata_set_names, (std::vector<std::string>{"a", "b"})); }},
      {"frame_rate=25", false, [](const Asset& a) { EXPECT_EQ(a.frame_rate, 25.0); }},
      {"frame_rate='fast'", true, nullptr},
      {"width=NULL", false, [](const Asset& a) { EXPECT_FALSE(a.width); }},
      {"width=4294967296", true, nullptr},
      {"codec=X'41'", true, nullptr},  // a TEXT column stores numbers as text, so a blob
      {"basename_key=X'41'", false, [](const Asset& a) { EXPECT_EQ(a.basename_key, ""); }},
      {"captured_at_utc=X'41'", true, nullptr},
  };
  for (const Case& c : cases) {
    exec_ok(db_, std::string("UPDATE assets SET ") + c.set);
    Result<std::optional<Asset>> r = load_asset(pool(), "a");
    EXPECT_EQ(!r.ok(), c.fails) << c.set << (r.ok() ? "" : " " + r.error());
    // The failing cases carry an empty check, and calling an empty std::function throws, hence the
    // second condition. The double dereference goes through the Result and then the optional.
    if (r.ok() && c.check) c.check(**r);
    // Replacing the row gives each case a fresh start, so a value that broke one load cannot break
    // the next.
    exec_ok(db_, "DELETE FROM assets");
    save({asset_at("a", "/r", "/r/a.jpg")});
  }
}

TEST_F(AssetRowsTest, ListsCompareFoldersExactlyAndOrderByNameFoldingAsciiCase) {
  save({asset_at("1", "/r", "/r/f/b.jpg"), asset_at("2", "/r", "/r/f/A.jpg"), asset_at("3", "/r", "/r/F/c.jpg"),
        asset_at("4", "/R", "/R/f/d.jpg")});
  EXPECT_EQ(ids_of(ok(list_assets_in_folder(pool(), "/r/f"))), (std::vector<std::string>{"2", "1"}));
  EXPECT_TRUE(ok(list_assets_in_folder(pool(), "/r/f/")).empty());
  // The root list takes in both /r/f and /r/F, but not /R, which is another root.
  EXPECT_EQ(ids_of(ok(list_assets_in_root(pool(), "/r"))), (std::vector<std::string>{"2", "1", "3"}));
  // An id without a row is left out, and an id given twice yields its record twice.
  EXPECT_EQ(ids_of(ok(load_assets_by_ids(pool(), {"3", "missing", "3", "1"}))),
            (std::vector<std::string>{"3", "3", "1"}));
}

// Many ids are read a chunk of ids at a time; the records still follow the ids,
// and of two rows that fail, the one whose id comes first is the one reported.
TEST_F(AssetRowsTest, ManyIdsReadInChunksFollowTheIdsAndFailAtTheFirstBadRowAmongThem) {
  std::vector<Asset> saved;
  for (int i = 0; i < 450; ++i) saved.push_back(asset_at("a" + std::to_string(i), "/r", "/r/" + std::to_string(i)));
  save(saved);
  std::vector<std::string> ids{"a449", "missing", "a0"};
  for (int i = 448; i > 0; --i) ids.push_back("a" + std::to_string(i));
  ids.push_back("a449");  // again, a chunk later
  const std::vector<Asset> got = ok(load_assets_by_ids(pool(), ids));
  // 452 ids are asked for: three at the start, 448 from the loop and the repeated a449. Only
  // missing has no row, so 451 records come back.
  ASSERT_EQ(got.size(), ids.size() - 1);
  // i walks the ids and j the records; j falls one behind once missing is skipped.
  for (std::size_t i = 0, j = 0; i < ids.size(); ++i) {
    if (ids[i] == "missing") continue;
    EXPECT_EQ(got[j++], *ok(load_asset(pool(), ids[i]))) << ids[i];
  }

  exec_ok(db_, "UPDATE assets SET asset_type='x' WHERE id='a3'");
  exec_ok(db_, "UPDATE assets SET frame_rate='fast' WHERE id='a7'");
  // The single loads supply the expected error texts. The two rows are damaged in different
  // columns so that the texts differ and show which row was reported.
  const std::string a3 = load_asset(pool(), "a3").error(), a7 = load_asset(pool(), "a7").error();
  ASSERT_NE(a3, a7);
  // a3 was saved before a7, yet a7 must be reported here because it comes first in the request;
  // the next line swaps them.
  EXPECT_EQ(load_assets_by_ids(pool(), {"a1", "a7", "a3"}).error(), a7);
  EXPECT_EQ(load_assets_by_ids(pool(), {"a3", "a7"}).error(), a3);
}

TEST_F(AssetRowsTest, DeletingTakesDependentRowsButNotIdentities) {
  save({asset_at("a", "/r", "/r/a.jpg"), asset_at("b", "/r", "/r/b.jpg")});
  exec_ok(db_, "INSERT INTO asset_metadata(asset_id,title) VALUES('a','t'),('b','t')");
  exec_ok(db_, "INSERT INTO quillet_sidecar_state(asset_id,sidecar_path,content_hash) VALUES('a','p','h')");
  exec_ok(db_, "INSERT INTO logical_asset_identities(root_folder,basename_key,asset_id) VALUES('/r','/r/a','a')");
  // The unknown id is no error. b and its metadata stay, which shows that only rows of the named
  // assets go, while the identity row remains although its asset is deleted.
  ok(delete_asset_rows(pool(), {"a", "never-there"}));
  EXPECT_EQ(rows_of(db_, "SELECT id FROM assets"), std::vector<std::string>{"b"});
  EXPECT_EQ(rows_of(db_, "SELECT asset_id FROM asset_metadata"), std::vector<std::string>{"b"});
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM quillet_sidecar_state"), 0);
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM logical_asset_identities"), 1);
}

}  // namespace
}  // namespace quillet::db
