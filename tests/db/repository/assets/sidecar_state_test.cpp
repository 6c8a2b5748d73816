#include "db/repository/assets/sidecar_state.h"

#include <gtest/gtest.h>

#include "db/repository/asset_test_support.h"
#include "db/repository/assets/logical_identities.h"
#include "db/repository/scan/root_sidecar_states.h"
#include "db/schema/seed.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class SidecarStateTest : public AssetRepositoryFixture {
 protected:
  void SetUp() override {
    AssetRepositoryFixture::SetUp();
    save({asset_at("a", "/r", "/r/a.jpg"), asset_at("b", "/r", "/r/b.jpg"), asset_at("c", "/r", "/r/c.jpg"),
          asset_at("o", "/R", "/R/o.jpg")});
  }
};

TEST_F(SidecarStateTest, StatesAreStoredAsGivenAndReplacedWhole) {
  EXPECT_EQ(ok(load_sidecar_state(pool(), "a")), std::nullopt);
  ok(upsert_sidecar_state(pool(), "a", "", "", ""));
  EXPECT_EQ(ok(load_sidecar_state(pool(), "a")), (SidecarState{"", "", ""}));
  ok(upsert_sidecar_state(pool(), "a", "/r/a.quillet", "m", "h"));
  EXPECT_EQ(ok(load_sidecar_state(pool(), "a")), (SidecarState{"/r/a.quillet", "m", "h"}));
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM quillet_sidecar_state"), 1);
  EXPECT_FALSE(upsert_sidecar_state(pool(), "ghost", "p", "m", "h").ok());
  ok(delete_sidecar_state(pool(), "a"));
  ok(delete_sidecar_state(pool(), "a"));
  EXPECT_EQ(ok(load_sidecar_state(pool(), "a")), std::nullopt);
}

TEST_F(SidecarStateTest, BatchIsAllOrNothing) {
  ok(upsert_sidecar_states(broken_pool(), {}));
  Status st =
      upsert_sidecar_states(pool(), {{"a", {"p", "m", "h"}}, {"ghost", {"p", "m", "h"}}, {"b", {"p", "m", "h"}}});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM quillet_sidecar_state"), 0);
  ok(upsert_sidecar_states(pool(), {{"a", {"p", "m", "h"}}, {"b", {"q", "n", "i"}}}));
  EXPECT_EQ(ok(load_sidecar_state(pool(), "b")), (SidecarState{"q", "n", "i"}));
}

TEST_F(SidecarStateTest, LegacyImportsAreRecordedOncePerAsset) {
  EXPECT_FALSE(ok(has_legacy_ims_import(pool(), "a")));
  ok(upsert_legacy_ims_import(pool(), "a", "/r/a.ims-props", "h1", seed_timestamp(pool().clock().now())));
  EXPECT_TRUE(ok(has_legacy_ims_import(pool(), "a")));
  exec_ok(db_, "UPDATE legacy_ims_props_imports SET imported_at_utc='old'");
  ok(upsert_legacy_ims_import(pool(), "a", "/r/a2.ims-props", "h2", seed_timestamp(pool().clock().now())));
  const std::vector<std::string> rows = rows_of(db_, "SELECT source_path, content_hash, imported_at_utc FROM legacy_ims_props_imports");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("/r/a2.ims-props|h2|")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with("+00:00")) << rows[0];
  // Both rows go with their asset.
  ok(upsert_sidecar_state(pool(), "a", "p", "m", "h"));
  exec_ok(db_, "DELETE FROM assets WHERE id='a'");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM legacy_ims_props_imports"), 0);
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM quillet_sidecar_state"), 0);
}

TEST_F(SidecarStateTest, RootListingCoversEveryAssetOfTheExactRoot) {
  ok(upsert_sidecar_state(pool(), "a", "pa", "ma", "ha"));
  ok(upsert_legacy_ims_import(pool(), "a", "s", "h", seed_timestamp(pool().clock().now())));
  ok(upsert_legacy_ims_import(pool(), "b", "s", "h", seed_timestamp(pool().clock().now())));
  ok(upsert_sidecar_state(pool(), "o", "po", "mo", "ho"));
  std::unordered_map<std::string, RootSidecarEntry> got = ok(list_root_sidecar_states(pool(), "/r"));
  EXPECT_EQ(got, (std::unordered_map<std::string, RootSidecarEntry>{
                     {"a", {true, SidecarState{"pa", "ma", "ha"}}}, {"b", {true, std::nullopt}}, {"c", {false, std::nullopt}}}));
  EXPECT_EQ(ok(list_root_sidecar_states(pool(), "/R")).size(), 1u);
  EXPECT_TRUE(ok(list_root_sidecar_states(pool(), "/r/")).empty());
}

}  // namespace
}  // namespace quillet::db
