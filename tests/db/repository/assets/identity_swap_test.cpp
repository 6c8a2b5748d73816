/*
 * Checks that two asset rows can trade ids while rows that refer to an id stay with that id. SetUp
 * saves A and B and a draft for A; each test then swaps, or provokes an error, and reads the rows
 * back. Foreign key enforcement must be on again afterwards whatever the outcome, because the
 * connection returns to the pool for others to use.
 */
#include "db/repository/assets/identity_swap.h"

#include <gtest/gtest.h>

#include "db/repository/asset_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class IdentitySwapTest : public AssetRepositoryFixture {
 protected:
  void SetUp() override {
    AssetRepositoryFixture::SetUp();
    save({asset_at("A", "/r", "/r/a.jpg"), asset_at("B", "/r", "/r/b.jpg")});
    exec_ok(db_, "INSERT INTO metadata_drafts(asset_id,title) VALUES('A','draft of A')");
  }
  // Foreign keys of the pool's next connection (the one the swap used, if it went
  // back to the pool).
  std::int64_t pooled_foreign_keys() {
    PooledConnection conn = ok(pool().borrow());
    return ok(conn->query_int64("PRAGMA foreign_keys"));
  }
};

TEST_F(IdentitySwapTest, RowsTradeIdsAndDependentRowsFollowTheId) {
  ok(swap_asset_identity(pool(), "A", "B"));
  EXPECT_EQ(rows_of(db_, "SELECT id, full_path FROM assets ORDER BY id"),
            (std::vector<std::string>{"A|/r/b.jpg", "B|/r/a.jpg"}));
  // The draft still says A, but A is now the row for /r/b.jpg.
  EXPECT_EQ(text_of(db_, "SELECT title FROM metadata_drafts WHERE asset_id='A'"), "draft of A");
  // The underscores are escaped because LIKE would otherwise take each one as any single
  // character.
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM assets WHERE id LIKE '\\_\\_vantorel%' ESCAPE '\\'"), 0);
  EXPECT_EQ(pooled_foreign_keys(), 1);
  EXPECT_EQ(pool().idle_count(), 1u);
}

TEST_F(IdentitySwapTest, AMissingIdChangesNothingAndForeignKeysComeBack) {
  Status st = swap_asset_identity(pool(), "A", "missing");
  EXPECT_EQ(st.error(), "quillet:identitySwapMissing");
  EXPECT_EQ(rows_of(db_, "SELECT id, full_path FROM assets ORDER BY id"),
            (std::vector<std::string>{"A|/r/a.jpg", "B|/r/b.jpg"}));
  EXPECT_EQ(pooled_foreign_keys(), 1);
  // Swapping an id with itself succeeds even on broken_pool(), so it must return before it needs a
  // working connection.
  ok(swap_asset_identity(broken_pool(), "same", "same"));
}

TEST_F(IdentitySwapTest, ADanglingRowIsReportedAfterTheSwap) {
  // Enforcement is a setting of each connection. Turning it off here lets db_ insert a draft
  // without an asset and leaves the pool's connections as they are.
  exec_ok(db_, "PRAGMA foreign_keys=OFF");
  exec_ok(db_, "INSERT INTO metadata_drafts(asset_id,title) VALUES('ghost','t')");
  Status st = swap_asset_identity(pool(), "A", "B");
  EXPECT_EQ(st.error(), "quillet:identitySwapForeignKey");
  // The error comes after the ids have been traded, so a caller must not take it to mean that
  // nothing changed.
  EXPECT_EQ(text_of(db_, "SELECT id FROM assets WHERE full_path='/r/a.jpg'"), "B");
  EXPECT_EQ(pooled_foreign_keys(), 1);
}

TEST_F(IdentitySwapTest, RefusesACallersConnectionInsideATransaction) {
  PooledConnection conn = ok(pool().borrow());
  Result<Transaction> tx = Transaction::begin(*conn);
  ASSERT_TRUE(tx.ok());
  Status st = swap_asset_identity(*conn, "A", "B");
  EXPECT_EQ(st.ok() ? "" : st.error(), kMustRunAlone);
  EXPECT_EQ(rows_of(db_, "SELECT id, full_path FROM assets ORDER BY id"),
            (std::vector<std::string>{"A|/r/a.jpg", "B|/r/b.jpg"}));
  EXPECT_EQ(ok(conn->query_int64("PRAGMA foreign_keys")), 1);
}

}  // namespace
}  // namespace quillet::db
