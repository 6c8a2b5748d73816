/*
 * Checks that metadata records and transaction markers are committed as one unit, and that markers
 * can be looked up, deleted and cleared afterwards. The tests write through the pool and then read
 * the tables with SQL on db_, so they judge the stored rows rather than what the calls report.
 * SetUp adds four assets because a record for an id without an asset fails on a foreign key, which
 * the rollback test uses on purpose. The revision counter goes into each commit and belongs to one
 * test, since gtest builds a new fixture object for each.
 */
#include "db/repository/metadata/commits.h"

#include <gtest/gtest.h>

#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/metadata_test_support.h"
#include "models/catalog/marker_time.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class MetadataCommitsTest : public MetadataFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    for (const char* id : {"a", "b", "c", "d"}) add_asset(id);
  }
  // Gives one "id:title:keywords" line per record. COALESCE is needed because joining NULL to a
  // text gives NULL: without it a record with no keyword list would lose its whole line instead of
  // reading "b:B0:".
  std::vector<std::string> committed() {
    return rows_of(db_,
                   "SELECT m.asset_id || ':' || m.title || ':' || COALESCE(k.keywords_json,'') FROM asset_metadata m "
                   "LEFT JOIN asset_keyword_lists k ON k.asset_id = m.asset_id ORDER BY 1");
  }
  std::vector<std::string> markers() {
    return rows_of(db_, "SELECT transaction_id FROM compound_transaction_commits ORDER BY 1");
  }
  CommittedKeywordsRevision revision_;
};

TEST_F(MetadataCommitsTest, RecordsAndMarkersCommitTogether) {
  ok(commit_file_metadata(pool(), revision_, {meta("a", "A", "", {"k"})}, {}));
  EXPECT_TRUE(markers().empty());
  // Markers without any record are dropped while the call still succeeds, so "tx-ignored" is not
  // stored.
  ok(commit_file_metadata(pool(), revision_, {}, {"tx-ignored"}));
  EXPECT_TRUE(markers().empty());

  ok(commit_file_metadata(pool(), revision_, {meta("b", "B")}, {"tx1", "tx2"}));
  EXPECT_EQ(markers(), (std::vector<std::string>{"tx1", "tx2"}));
  const std::string at = text_of(db_, "SELECT committed_at_utc FROM compound_transaction_commits WHERE transaction_id='tx1'");
  EXPECT_EQ(at, text_of(db_, "SELECT committed_at_utc FROM compound_transaction_commits WHERE transaction_id='tx2'"));
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  EXPECT_TRUE(models::parse_rfc3339(at)) << at;
  // Three commits have run, but the one without records did not count: one record in the first and
  // one in the third make 2.
  EXPECT_EQ(revision_.current(), 2u);

  // Reusing a marker id is no conflict. The row stays single and its time may only move forward;
  // equality is allowed because both commits can fall on the same clock tick.
  ok(commit_file_metadata(pool(), revision_, {meta("b", "B2")}, {"tx1"}));
  EXPECT_EQ(markers(), (std::vector<std::string>{"tx1", "tx2"}));
  EXPECT_GE(*models::parse_rfc3339(
                text_of(db_, "SELECT committed_at_utc FROM compound_transaction_commits WHERE transaction_id='tx1'")),
            *models::parse_rfc3339(at));

  EXPECT_TRUE(ok(has_compound_commit(pool(), "tx2")));
  EXPECT_FALSE(ok(has_compound_commit(pool(), "never")));
  ok(delete_compound_commits(pool(), {}));
  // An unknown id in the list is ignored and does not stop "tx2" from being deleted.
  ok(delete_compound_commits(pool(), {"never", "tx2"}));
  EXPECT_EQ(markers(), std::vector<std::string>{"tx1"});
  ok(clear_compound_commits(pool()));
  ok(clear_compound_commits(pool()));
  EXPECT_TRUE(markers().empty());
}

TEST_F(MetadataCommitsTest, AFailingRecordLeavesEverythingAsItWas) {
  ok(commit_file_metadata(pool(), revision_, {meta("a", "A0"), meta("b", "B0")}, {}));
  ok(store_metadata_draft(pool(), meta("a", "draft")));
  const auto before = committed();
  // The record that fails stands after two valid ones, so a commit that kept its earlier writes
  // would show A1 and B1 in committed(). The draft of "a" must survive too, as its removal belongs
  // to the same transaction.
  auto failed = commit_metadata_drafts_to_catalog(
      pool(), revision_, {meta("a", "A1"), meta("b", "B1"), meta("ghost", "G"), meta("c", "C1")}, {"tx"});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("FOREIGN KEY"), std::string::npos) << failed.error();
  EXPECT_EQ(committed(), before);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM metadata_drafts"), 1);
  EXPECT_TRUE(markers().empty());
}

TEST_F(MetadataCommitsTest, CommittingDraftsRemovesOnlyTheTextDraft) {
  ok(store_metadata_draft(pool(), meta("a", "draft")));
  exec_ok(db_, "INSERT INTO common_metadata_drafts(asset_id, country) VALUES('a','NO')");
  exec_ok(db_, "INSERT INTO metadata_set_drafts(asset_id, metadata_set, fields_json) VALUES('a','s','{}')");
  // "x " and "X" share one key once trimmed and compared without case, and the later spelling is
  // the one kept.
  ok(commit_metadata_drafts_to_catalog(pool(), revision_, {meta("a", "draft", "", {"x ", "X"})}, {"tx"}));
  EXPECT_EQ(committed(), std::vector<std::string>{R"(a:draft:["X"])"});
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM metadata_drafts"), 0);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM common_metadata_drafts"), 1);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM metadata_set_drafts"), 1);
  EXPECT_EQ(markers(), std::vector<std::string>{"tx"});
}

}  // namespace
}  // namespace quillet::db
