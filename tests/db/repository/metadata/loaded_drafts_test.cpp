// A file commit removes only the drafts it loaded: one saved while the files were
// being written (draft saves take no lock) survives the commit.

#include <gtest/gtest.h>

#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/metadata_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class LoadedDraftsTest : public MetadataFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    for (const char* id : {"a", "b", "c", "d"}) add_asset(id);
  }
  std::vector<std::string> drafts() { return rows_of(db_, "SELECT asset_id || ':' || title FROM metadata_drafts ORDER BY 1"); }
  CommittedKeywordsRevision revision_;
};

TEST_F(LoadedDraftsTest, CommitDeletesOnlyTheDraftRowsAsLoaded) {
  ok(store_metadata_drafts(pool(), {meta("a", "A draft", "", {"k1", "k2"}), meta("b", "B draft")}));
  const std::vector<LoadedMetadataDraft> loaded = ok(load_metadata_drafts_for_commit(pool(), {"a", "b", "c", "d"}));
  ASSERT_EQ(loaded.size(), 2u);
  for (const LoadedMetadataDraft& d : loaded) {
    EXPECT_FALSE(d.updated_at_utc.empty());
    if (d.metadata.asset_id == "a") {
      EXPECT_EQ(d.metadata.keywords, (std::vector<std::string>{"k1", "k2"}));
    }
  }

  // Saved while the files were written: "b" anew (even within the same
  // millisecond, its values differ), "d" for the first time.
  ok(store_metadata_drafts(pool(), {meta("b", "B newer"), meta("d", "D draft")}));
  for (const LoadedMetadataDraft& d : loaded)
    if (d.metadata.asset_id == "b")
      exec_ok(db_, "UPDATE metadata_drafts SET updated_at_utc = '" + d.updated_at_utc + "' WHERE asset_id = 'b'");

  ok(commit_metadata_and_loaded_drafts(pool(), revision_,
                                       {meta("a", "A draft"), meta("b", "B draft"), meta("c", "C"), meta("d", "D")},
                                       loaded, {"tx1"}));
  EXPECT_EQ(drafts(), (std::vector<std::string>{"b:B newer", "d:D draft"}));
  EXPECT_EQ(rows_of(db_, "SELECT asset_id || ':' || title FROM asset_metadata ORDER BY 1"),
            (std::vector<std::string>{"a:A draft", "b:B draft", "c:C", "d:D"}));
  EXPECT_EQ(rows_of(db_, "SELECT transaction_id FROM compound_transaction_commits"), std::vector<std::string>{"tx1"});
}

}  // namespace
}  // namespace quillet::db
