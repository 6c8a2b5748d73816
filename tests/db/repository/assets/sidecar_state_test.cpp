/*
 * Exercises the sidecar state and legacy import rows kept beside an asset, the read of a whole
 * root, and the ordered identity list. The tests start from the same four stored assets, write
 * through the repository functions, and check through a loader or with SQL on the same database.
 * An asset has to exist before a sidecar state is written for it, since an unknown id is refused.
 * Roots are compared by exact text, so "/r", "/R" and "/r/" name three different roots.
 */
#include "db/repository/assets/sidecar_state.h"

#include <gtest/gtest.h>

#include <map>

#include "db/repository/asset_test_support.h"
#include "db/repository/assets/logical_identities.h"
#include "db/repository/scan/root_sidecar_states.h"
#include "lib/text.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class SidecarStateTest : public AssetRepositoryFixture {
 protected:
  // Three assets sit under "/r" and one under "/R", so a root comparison that ignored case would
  // return four records instead of three.
  void SetUp() override {
    AssetRepositoryFixture::SetUp();
    save({asset_at("a", "/r", "/r/a.jpg"), asset_at("b", "/r", "/r/b.jpg"), asset_at("c", "/r", "/r/c.jpg"),
          asset_at("o", "/R", "/R/o.jpg")});
  }
};

TEST_F(SidecarStateTest, StatesAreStoredAsGivenAndReplacedWhole) {
  EXPECT_EQ(ok(load_sidecar_state(pool(), "a")), std::nullopt);
  // Three empty strings are a stored state of their own: the loader must give them back and not
  // report the row as absent.
  ok(upsert_sidecar_state(pool(), "a", "", "", ""));
  EXPECT_EQ(ok(load_sidecar_state(pool(), "a")), (SidecarState{"", "", ""}));
  ok(upsert_sidecar_state(pool(), "a", "/r/a.quillet", "m", "h"));
  EXPECT_EQ(ok(load_sidecar_state(pool(), "a")), (SidecarState{"/r/a.quillet", "m", "h"}));
  // Two writes for "a" leave one row, so the second replaced the first.
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM quillet_sidecar_state"), 1);
  EXPECT_FALSE(upsert_sidecar_state(pool(), "ghost", "p", "m", "h").ok());
  ok(delete_sidecar_state(pool(), "a"));
  // The second delete finds no row and still succeeds, so a caller need not check first.
  ok(delete_sidecar_state(pool(), "a"));
  EXPECT_EQ(ok(load_sidecar_state(pool(), "a")), std::nullopt);
}

TEST_F(SidecarStateTest, BatchIsAllOrNothing) {
  ok(upsert_sidecar_states(broken_pool(), {}));
  // The unknown id stands between two good ones. A count of 0 shows that "a", listed before the
  // failure, is not kept either.
  Status st =
      upsert_sidecar_states(pool(), {{"a", {"p", "m", "h"}}, {"ghost", {"p", "m", "h"}}, {"b", {"p", "m", "h"}}});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM quillet_sidecar_state"), 0);
  ok(upsert_sidecar_states(pool(), {{"a", {"p", "m", "h"}}, {"b", {"q", "n", "i"}}}));
  EXPECT_EQ(ok(load_sidecar_state(pool(), "b")), (SidecarState{"q", "n", "i"}));
}

TEST_F(SidecarStateTest, LegacyImportsAreRecordedOncePerAsset) {
  EXPECT_FALSE(ok(has_legacy_ims_import(pool(), "a")));
  ok(upsert_legacy_ims_import(pool(), "a", "/r/a.ims-props", "h1", catalog_timestamp(pool().clock().now())));
  EXPECT_TRUE(ok(has_legacy_ims_import(pool(), "a")));
  // The stored time is set to a marker so that the next upsert can be seen to renew it; two real
  // times taken this close together might not differ.
  exec_ok(db_, "UPDATE legacy_ims_props_imports SET imported_at_utc='old'");
  ok(upsert_legacy_ims_import(pool(), "a", "/r/a2.ims-props", "h2", catalog_timestamp(pool().clock().now())));
  const std::vector<std::string> rows = rows_of(db_, "SELECT source_path, content_hash, imported_at_utc FROM legacy_ims_props_imports");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("/r/a2.ims-props|h2|")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with("+00:00")) << rows[0];
  // Both rows go with their asset.
  ok(upsert_sidecar_state(pool(), "a", "p", "m", "h"));
  // The asset is deleted with plain SQL, so the dependent rows have to go through the schema
  // itself and not through repository code.
  exec_ok(db_, "DELETE FROM assets WHERE id='a'");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM legacy_ims_props_imports"), 0);
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM quillet_sidecar_state"), 0);
}

// One read of a root gives every record of the exact root with what the catalog
// keeps beside it: the columns of the joined rows never mix with the record's own.
TEST_F(SidecarStateTest, RootReadCoversEveryAssetOfTheExactRoot) {
  // The side rows are spread so that each asset shows another mix: "a" has a state and an import,
  // "b" an import only, "c" metadata only, "o" a state and metadata.
  ok(upsert_sidecar_state(pool(), "a", "pa", "ma", "ha"));
  ok(upsert_legacy_ims_import(pool(), "a", "s", "h", catalog_timestamp(pool().clock().now())));
  ok(upsert_legacy_ims_import(pool(), "b", "s", "h", catalog_timestamp(pool().clock().now())));
  ok(upsert_sidecar_state(pool(), "o", "po", "mo", "ho"));
  exec_ok(db_, "INSERT INTO asset_metadata(asset_id, title) VALUES('c', 'T'), ('o', 'T')");
  struct Read {
    models::Asset asset;
    RootAssetExtras extras;
  };
  auto read = [&](std::string_view root) {
    std::map<std::string, Read> out;
    Status st = for_each_root_asset(pool(), root, [&](models::Asset& a, RootAssetExtras& extras) -> Status {
      // The id is copied out before the asset is moved. Passing a.id in the same call could read
      // it after the move, because the arguments have no fixed order of evaluation.
      std::string id = a.id;
      out.emplace(std::move(id), Read{std::move(a), std::move(extras)});
      return {};
    });
    EXPECT_TRUE(st.ok()) << st.error();
    return out;
  };
  std::map<std::string, Read> got = read("/r");
  ASSERT_EQ(got.size(), 3u);
  // The flag tells whether a legacy import is recorded, and the optional holds the sidecar state;
  // either can be present without the other.
  EXPECT_EQ(got.at("a").extras.sidecar, (RootSidecarEntry{true, SidecarState{"pa", "ma", "ha"}}));
  EXPECT_EQ(got.at("b").extras.sidecar, (RootSidecarEntry{true, std::nullopt}));
  EXPECT_EQ(got.at("c").extras.sidecar, (RootSidecarEntry{false, std::nullopt}));
  EXPECT_EQ(std::vector<bool>({got.at("a").extras.has_metadata, got.at("b").extras.has_metadata,
                               got.at("c").extras.has_metadata}),
            std::vector<bool>({false, false, true}));
  // The record is the one a plain read of the row gives, its times not the sidecar's.
  EXPECT_EQ(got.at("a").asset, ok(load_asset(pool(), "a")).value());
  EXPECT_EQ(got.at("a").asset.modified_at_utc, "2024-01-01T00:00:00.000Z");
  std::map<std::string, Read> other = read("/R");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other.at("o").extras.sidecar, (RootSidecarEntry{false, SidecarState{"po", "mo", "ho"}}));
  EXPECT_TRUE(other.at("o").extras.has_metadata);
  // A trailing slash is not trimmed: "/r/" matches no asset, and the read succeeds without a
  // visit.
  EXPECT_TRUE(read("/r/").empty());
  // A failing visit ends the read with its error.
  int visits = 0;
  // Three assets wait under "/r", so a count of one visit proves that the others are skipped after
  // the error.
  Status stopped = for_each_root_asset(pool(), "/r", [&](models::Asset&, RootAssetExtras&) -> Status {
    ++visits;
    return fail("stop");
  });
  EXPECT_EQ(stopped.error(), "stop");
  EXPECT_EQ(visits, 1);
}

// The identities of the exact root in the order their rows were first written,
// whatever their keys: a later owner of a key keeps the key's place.
TEST_F(SidecarStateTest, RootIdentitiesComeInTheOrderTheyWereWritten) {
  // The keys are written as z, a, m, so a list sorted by key would come out as a, m, z and fail
  // the check below.
  for (const char* key : {"/r/z", "/r/a", "/r/m"}) ok(upsert_logical_identity(pool(), "/r", key, "a", "t"));
  // This key begins with "/r" but is written for root "/R". It must appear only under "/R", since
  // the root argument decides and not the key's text.
  ok(upsert_logical_identity(pool(), "/R", "/r/b", "o", "t"));
  // Writing "/r/z" again changes its owner from "a" to "c". Deleting and reinserting the row could
  // move it to the end, whereas it has to stay first.
  ok(upsert_logical_identity(pool(), "/r", "/r/z", "c", "t2"));
  EXPECT_EQ(ok(list_root_identities_in_written_order(pool(), "/r")),
            (std::vector<RootIdentity>{{"/r/z", "c"}, {"/r/a", "a"}, {"/r/m", "a"}}));
  EXPECT_EQ(ok(list_root_identities_in_written_order(pool(), "/R")), (std::vector<RootIdentity>{{"/r/b", "o"}}));
  EXPECT_TRUE(ok(list_root_identities_in_written_order(pool(), "/r/")).empty());
}

}  // namespace
}  // namespace quillet::db
