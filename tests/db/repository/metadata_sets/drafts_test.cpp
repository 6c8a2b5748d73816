/*
 * Tests drafts of single metadata sets, keyed by asset and set name: storing, batching and
 * deleting. As a rule a test loads the committed set in draft form, changes a slot and stores it.
 * The store call keeps the draft only if it differs from the committed set, and otherwise removes
 * the row. Keys and texts are then read from metadata_set_drafts with SQL.
 */
#include "db/repository/metadata_sets/drafts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/metadata_test_support.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/json/codec.h"
#include "support/test_clock.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::MetadataSetDraft;

class MetadataSetDraftsTest : public MetadataFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    add_asset("a");
    add_asset("b");
    ASSERT_TRUE(write_committed_metadata(db_, meta("a", "Committed", "", {"k"}), revision_).ok());
    // The override list names only the description, so that slot is the set's own and the title
    // and keywords follow the asset.
    exec_ok(db_, R"(INSERT INTO asset_metadata_sets(asset_id, metadata_set, json_blob)
                    VALUES('a','dreamstime','{"description":"Own","quilletOverrides":["description"]}'))");
  }
  std::vector<std::string> keys() {
    return rows_of(db_, "SELECT asset_id || '/' || metadata_set FROM metadata_set_drafts ORDER BY 1");
  }
  // Starting from the committed values means a test's draft differs in exactly the slots it
  // changes. It also works for sets and assets that are not stored, such as "s" or "ghost".
  MetadataSetDraft committed(const std::string& id, const std::string& set) {
    return ok(load_committed_metadata_set(pool(), id, set));
  }
  CommittedKeywordsRevision revision_;
};

TEST_F(MetadataSetDraftsTest, ADraftEqualToTheCommittedSetIsNotKept) {
  MetadataSetDraft d = committed("a", "dreamstime");
  EXPECT_EQ(d.extra.license_sr_el_price, 300);  // the committed values carry the stock default
  MetadataSetDraft changed = d;
  // The value stays "Committed", but an explicit slot is not the same as one that follows the
  // asset, so the draft is kept.
  changed.title.auto_ = false;  // only an auto flag differs
  test::set_time(services().clock(), test::kTestInstant);
  EXPECT_TRUE(ok(store_metadata_set_draft(pool(), changed)));
  EXPECT_EQ(text_of(db_, "SELECT updated_at_utc FROM metadata_set_drafts"), "2026-03-04T05:06:07.120Z");
  test::set_time(services().clock(), test::kTestInstant + std::chrono::milliseconds(5));
  EXPECT_TRUE(ok(store_metadata_set_draft(pool(), changed)));
  EXPECT_EQ(text_of(db_, "SELECT updated_at_utc FROM metadata_set_drafts"), "2026-03-04T05:06:07.125Z");
  EXPECT_EQ(text_of(db_, "SELECT fields_json FROM metadata_set_drafts"), json::to_json(changed));

  // The unchanged committed set returns false and takes the row stored before with it.
  EXPECT_FALSE(ok(store_metadata_set_draft(pool(), d)));
  EXPECT_TRUE(keys().empty());

  // An auto slot holding a stale value differs.
  MetadataSetDraft stale = d;
  stale.keywords.value = {"old"};
  EXPECT_TRUE(ok(store_metadata_set_draft(pool(), stale)));
}

TEST_F(MetadataSetDraftsTest, BatchIsAllOrNothing) {
  MetadataSetDraft a = committed("a", "s");
  // A slot is written as its auto flag and then its value, so {false, "A"} is an explicit title.
  a.title = {false, "A"};
  MetadataSetDraft b = committed("b", "s");
  b.title = {false, "B"};
  MetadataSetDraft ghost = committed("ghost", "s");
  ghost.title = {false, "G"};
  // Loading the ghost set raised no error; only its insert breaks the foreign key. The drafts of
  // "a" and "b" are valid and must vanish with it.
  auto failed = store_metadata_set_drafts(pool(), {a, b, ghost});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("FOREIGN KEY"), std::string::npos) << failed.error();
  EXPECT_TRUE(keys().empty());

  ok(store_metadata_set_drafts(pool(), {a, b, committed("a", "s")}));  // the last draft of a equals committed
  EXPECT_EQ(keys(), std::vector<std::string>{"b/s"});
  ok(store_metadata_set_drafts(pool(), {}));
}

TEST_F(MetadataSetDraftsTest, DeletingLeavesOtherDraftsAlone) {
  MetadataSetDraft s = committed("a", "s");
  s.title = {false, "x"};
  // The copies change one half of the key each, giving a/s, a/t and b/s, so each delete below can
  // be seen to spare its neighbours.
  MetadataSetDraft t = s;
  t.metadata_set = "t";
  MetadataSetDraft b = s;
  b.asset_id = "b";
  ok(store_metadata_set_drafts(pool(), {s, t, b}));
  exec_ok(db_, "INSERT INTO metadata_drafts(asset_id) VALUES('a')");
  exec_ok(db_, "INSERT INTO common_metadata_drafts(asset_id) VALUES('a')");

  // Deletes by asset and set name together; "nobody" is ignored. The call after it takes just
  // asset ids and removes the remaining sets of "a" under any name.
  ok(delete_metadata_set_drafts(pool(), {"a", "nobody"}, "s"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"a/t", "b/s"}));
  ok(delete_asset_metadata_set_drafts(pool(), {"a"}));
  EXPECT_EQ(keys(), std::vector<std::string>{"b/s"});
  // The asset's text draft and common draft live in tables of their own and outlast both deletes.
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM metadata_drafts"), 1);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM common_metadata_drafts"), 1);
  // Both deletes accept an empty id list and succeed.
  ok(delete_metadata_set_drafts(pool(), {}, "s"));
  ok(delete_asset_metadata_set_drafts(pool(), {}));
}

}  // namespace
}  // namespace quillet::db
