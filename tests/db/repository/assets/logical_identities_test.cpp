/*
 * Checks the table that records which asset owns a basename key under a root. Single owners are
 * written by upsert, while a sync brings a whole root in line with a list of pairs, as one unit.
 * Reading by root returns that root's keys and owners; reading by key alone takes the newest row
 * of any root. Roots and keys are compared as exact text in both.
 */
#include "db/repository/assets/logical_identities.h"

#include <gtest/gtest.h>

#include <regex>

#include "db/repository/asset_test_support.h"
#include "lib/text.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class LogicalIdentitiesTest : public AssetRepositoryFixture {
 protected:
  std::vector<std::string> identities() {
    return rows_of(db_, "SELECT root_folder, basename_key, asset_id, updated_at_utc FROM logical_asset_identities "
                        "ORDER BY root_folder, basename_key");
  }
};

TEST_F(LogicalIdentitiesTest, UpsertRenewsTheTimeAndLookupsCompareExactly) {
  ok(upsert_logical_identity(pool(), "/r", "/r/img", "a", catalog_timestamp(pool().clock().now())));
  const std::string first = text_of(db_, "SELECT updated_at_utc FROM logical_asset_identities");
  // The time may have no fraction or one of 3, 6 or 9 digits, and its offset is always written as
  // +00:00.
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << first;
  // Putting in a value that no clock produces shows the renewal without waiting for the time to
  // move on.
  exec_ok(db_, "UPDATE logical_asset_identities SET updated_at_utc = 'old'");
  ok(upsert_logical_identity(pool(), "/r", "/r/img", "a", catalog_timestamp(pool().clock().now())));
  EXPECT_NE(text_of(db_, "SELECT updated_at_utc FROM logical_asset_identities"), "old");

  EXPECT_EQ(ok(list_root_logical_identities(pool(), "/r")),
            (std::unordered_map<std::string, std::string>{{"/r/img", "a"}}));
  EXPECT_TRUE(ok(list_root_logical_identities(pool(), "/R")).empty());
  // A trailing slash is not removed here, so callers must pass the root exactly as it was stored.
  EXPECT_TRUE(ok(list_root_logical_identities(pool(), "/r/")).empty());
}

TEST_F(LogicalIdentitiesTest, FindTakesTheNewestOwnerOfAKeyUnderAnyRoot) {
  exec_ok(db_, "INSERT INTO logical_asset_identities VALUES('/r1','/k','old','2024-01-01'),('/r2','/k','new','2024-06-01')");
  EXPECT_EQ(ok(find_identity_asset_id(pool(), "/k")), "new");
  EXPECT_EQ(ok(find_identity_asset_id(pool(), "/K")), std::nullopt);
}

TEST_F(LogicalIdentitiesTest, SyncKeepsUnchangedOwnersAndDropsVanishedKeys) {
  save({asset_at("a", "/r", "/r/a.jpg"), asset_at("b", "/r", "/r/b.jpg"), asset_at("o", "/o", "/o/c.jpg")});
  exec_ok(db_, "INSERT INTO logical_asset_identities VALUES('/r','/r/a','a','t0'),('/r','/r/b','b','t0'),"
               "('/r','/r/gone','g','t0'),('/o','/o/gone','g','t0')");
  // The key /r/c is named twice and the last pair wins, giving c. /r/gone has neither a pair nor
  // an asset row, so it is dropped.
  ok(sync_root_logical_identities(pool(), "/r", {{"/r/a", "a"}, {"/r/c", "x"}, {"/r/c", "c"}}));
  const std::vector<std::string> after = identities();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], "/o|/o/gone|g|t0");  // another root is left alone
  EXPECT_EQ(after[1], "/r|/r/a|a|t0");     // same owner: untouched
  EXPECT_EQ(after[2], "/r|/r/b|b|t0");     // still has rows although no pair names it
  EXPECT_TRUE(after[3].starts_with("/r|/r/c|c|")) << after[3];

  // A sync that fails on its last pair changes nothing.
  exec_ok(db_, "CREATE TRIGGER no_bad BEFORE INSERT ON logical_asset_identities WHEN NEW.asset_id = 'bad' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // With its asset row gone, /r/b would now be dropped too. The failing sync therefore has a
  // removal and a new owner for /r/a to take back, besides the insert that is refused.
  exec_ok(db_, "DELETE FROM assets WHERE id = 'b'");
  Status st = sync_root_logical_identities(pool(), "/r", {{"/r/a", "z"}, {"/r/d", "bad"}});
  // RAISE(ABORT) undoes only the statement that failed. The unchanged table shows that the sync
  // rolls back its earlier statements itself.
  EXPECT_EQ(st.error(), "refused");
  EXPECT_EQ(identities(), after);
}

}  // namespace
}  // namespace quillet::db
