/*
 * Tests the text drafts that sit on top of committed metadata: when a draft is kept, how batches
 * behave and what readers see. A store call compares the draft with the committed record and
 * returns true if it was kept; an equal draft is removed instead. Asset "a" starts with committed
 * text and "b" with none, so both kinds of comparison are at hand. Most tests go through the pool,
 * while the last one passes its own connection to show that the calls join a transaction already
 * open there.
 */
#include "db/repository/metadata/drafts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/metadata_test_support.h"
#include "support/test_clock.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::AssetMetadata;

class MetadataDraftsTest : public MetadataFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    add_asset("a");
    add_asset("b");
    ASSERT_TRUE(write_committed_metadata(db_, meta("a", "Title", "Desc", {"sky", "sea shore"}), revision_).ok());
  }
  std::vector<std::string> draft_ids() { return rows_of(db_, "SELECT asset_id FROM metadata_drafts ORDER BY 1"); }
  CommittedKeywordsRevision revision_;
};

TEST_F(MetadataDraftsTest, MatchingRules) {
  const AssetMetadata c = meta("a", "Title", "Desc", {"sky", "sea shore"});
  // Keywords are trimmed, runs of whitespace inside them count as one space and blank ones are
  // dropped before comparing, so "sea \t shore " equals "sea shore". Case, repeats and order do
  // matter, and the title is compared exactly, down to a trailing space.
  EXPECT_TRUE(draft_matches_committed(c, meta("a", "Title", "Desc", {" sky", "sea \t shore ", "  "})));
  EXPECT_FALSE(draft_matches_committed(c, meta("a", "Title", "Desc", {"Sky", "sea shore"})));
  EXPECT_FALSE(draft_matches_committed(c, meta("a", "Title", "Desc", {"sky", "sea shore", "sky"})));
  EXPECT_FALSE(draft_matches_committed(c, meta("a", "Title", "Desc", {"sea shore", "sky"})));
  EXPECT_FALSE(draft_matches_committed(c, meta("a", "Title ", "Desc", {"sky", "sea shore"})));
}

TEST_F(MetadataDraftsTest, StoringADraftEqualToTheCommittedRecordRemovesIt) {
  test::set_time(services().clock(), test::kTestInstant);
  EXPECT_TRUE(ok(store_metadata_draft(pool(), meta("a", "New", "Desc", {"sky"}))));
  EXPECT_EQ(text_of(db_, "SELECT updated_at_utc FROM metadata_drafts"), "2026-03-04T05:06:07.120Z");
  // The same values stored 5 ms later still refresh the time, from .120 to .125, although nothing
  // else changed.
  test::set_time(services().clock(), test::kTestInstant + std::chrono::milliseconds(5));
  EXPECT_TRUE(ok(store_metadata_draft(pool(), meta("a", "New", "Desc", {"sky"}))));
  EXPECT_EQ(text_of(db_, "SELECT updated_at_utc FROM metadata_drafts"), "2026-03-04T05:06:07.125Z");
  EXPECT_EQ(text_of(db_, "SELECT keywords_json FROM metadata_drafts"), R"(["sky"])");

  // This draft equals the committed record after whitespace is evened out, so the call returns
  // false and also deletes the row stored above.
  EXPECT_FALSE(ok(store_metadata_draft(pool(), meta("a", "Title", "Desc", {"sky ", " sea  shore"}))));
  EXPECT_TRUE(draft_ids().empty());

  // Without any committed text the empty draft is not stored; the primary set is the comparison.
  EXPECT_FALSE(ok(store_metadata_draft(pool(), meta("b", ""))));
  exec_ok(db_, R"(INSERT INTO asset_metadata_sets(asset_id,metadata_set,json_blob) VALUES('b','','{"title":"S"}'))");
  // With the set's title "S" as the comparison, an empty draft is now a real change and is kept.
  // Storing "S" in the next call matches the set and removes it again.
  EXPECT_TRUE(ok(store_metadata_draft(pool(), meta("b", ""))));
  EXPECT_FALSE(ok(store_metadata_draft(pool(), meta("b", "S"))));
  EXPECT_TRUE(draft_ids().empty());
}

TEST_F(MetadataDraftsTest, BatchIsAllOrNothing) {
  // Drafts of a batch apply in order: "X" is stored first, then the second draft equals the
  // committed record and removes it.
  ok(store_metadata_drafts(pool(), {meta("a", "X"), meta("a", "Title", "Desc", {"sky", "sea shore"})}));
  EXPECT_TRUE(draft_ids().empty());
  ok(store_metadata_drafts(pool(), {meta("a", "X"), meta("b", "Y"), meta("ghost", "")}));  // ghost equals empty
  EXPECT_EQ(draft_ids(), (std::vector<std::string>{"a", "b"}));

  // "Z" is rolled back along with the failing ghost row, so "a" keeps the title "X" from the batch
  // before.
  auto failed = store_metadata_drafts(pool(), {meta("a", "Z"), meta("ghost", "not empty")});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("FOREIGN KEY"), std::string::npos) << failed.error();
  EXPECT_EQ(text_of(db_, "SELECT title FROM metadata_drafts WHERE asset_id='a'"), "X");
  ok(store_metadata_drafts(pool(), {}));

  ok(delete_metadata_drafts(pool(), {"a", "nobody"}));
  EXPECT_EQ(draft_ids(), std::vector<std::string>{"b"});
}

TEST_F(MetadataDraftsTest, EffectiveReads) {
  // In a draft, a keyword list that does not parse counts as empty, whereas in a committed record
  // it fails the read.
  exec_ok(db_, R"(INSERT INTO metadata_drafts(asset_id,title,description,keywords_json) VALUES('b','','D','[1]'))");
  EXPECT_EQ(ok(load_metadata_with_draft(pool(), "b")), meta("b", "", "D"));  // unreadable keywords: none
  EXPECT_EQ(ok(load_metadata_with_draft(pool(), "a")), meta("a", "Title", "Desc", {"sky", "sea shore"}));
  // The draft replaces the record as a whole. Its empty title and keywords are real values and do
  // not fall back to the committed "Title" and "sky".
  ok(store_metadata_draft(pool(), meta("a", "", "Desc", {})));
  // Effective reads answer each distinct id once, in order of first appearance, with an empty
  // record for an unknown id. The draft-only read further down returns just the ids that have a
  // draft.
  EXPECT_EQ(ok(load_effective_metadata_many(pool(), {"a", "b", "a", "zz"})),
            (std::vector<AssetMetadata>{meta("a", "", "Desc"), meta("b", "", "D"), meta("zz", "")}));
  std::vector<AssetMetadata> drafts = ok(load_metadata_drafts_many(pool(), {"zz", "b"}));
  EXPECT_EQ(drafts, std::vector<AssetMetadata>{meta("b", "", "D")});
  EXPECT_TRUE(ok(load_metadata_drafts_many(pool(), {})).empty());
}

// Draft writes composed into a caller's transaction: each call's own immediate
// transaction nests in it, what the caller reads back on its connection includes
// them, and they last or go with the caller's commit or rollback.
TEST_F(MetadataDraftsTest, DraftWritesComposeInACallersTransaction) {
  // The writes go through this borrowed connection while draft_ids() reads on db_. That is why
  // uncommitted drafts show up in the first and not in the second.
  PooledConnection conn = ok(pool().borrow());
  {
    // The Transaction leaves this block without a commit, and its end of scope undoes both store
    // calls although each of them succeeded.
    Result<Transaction> tx = Transaction::begin(*conn, TransactionMode::Immediate);
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(ok(store_metadata_draft(*conn, meta("b", "Draft of b"))));
    ok(store_metadata_drafts(*conn, {meta("a", "Draft of a")}));
    EXPECT_EQ(ok(load_metadata_drafts_many(*conn, {"a", "b"})).size(), 2u);
    EXPECT_TRUE(draft_ids().empty());  // nothing committed yet
  }  // the caller gives up
  EXPECT_TRUE(draft_ids().empty());
  {
    Result<Transaction> tx = Transaction::begin(*conn, TransactionMode::Immediate);
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(ok(store_metadata_draft(*conn, meta("b", "Draft of b"))));
    ok(delete_metadata_drafts(*conn, {"b"}));
    EXPECT_TRUE(ok(store_metadata_draft(*conn, meta("a", "Draft of a"))));
    // Only this commit makes the writes visible to db_. The draft of "b" was stored and deleted
    // inside the same transaction, so just "a" is left.
    ok(tx->commit());
  }
  EXPECT_EQ(draft_ids(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace quillet::db
