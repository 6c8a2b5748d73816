/*
 * Checks that moving groups of assets to a new root and stem changes their rows, sidecar document,
 * identity and a commit marker together. rename_group builds a request that fits the rows from
 * SetUp, and the tests commit it as a batch or, with the same parts spelled out, as a single
 * relocation. Malformed requests are refused before the transaction starts; a taken destination or
 * a source that has changed since is found afterwards and rolls everything back. The marker can
 * then be looked up by transaction id, deleted, or cleared with the others.
 */
#include "db/repository/assets/relocation_commits.h"

#include <gtest/gtest.h>

#include "db/repository/asset_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class RelocationCommitsTest : public AssetRepositoryFixture {
 protected:
  void SetUp() override {
    AssetRepositoryFixture::SetUp();
    models::Asset jpg = asset_at("jpg", "/r", "/r/img.jpg");
    jpg.ims_props_path = "/r/img.ims-props";
    // jpg and eps share the key /r/img and move together. "other" holds /s/x, which a later test
    // uses as a destination that is already taken.
    save({jpg, asset_at("eps", "/r", "/r/img.eps"), asset_at("other", "/s", "/s/x.jpg")});
    exec_ok(db_, "INSERT INTO ims_props_documents(asset_id,path,raw_json) VALUES('jpg','/r/img.ims-props','{}')");
    exec_ok(db_, "INSERT INTO logical_asset_identities VALUES('/r','/r/img','jpg','t0')");
  }
  // For /t and new, the key becomes /t/new and the files /t/new.jpg and /t/new.eps. Only jpg has a
  // sidecar, so eps passes nullopt for it.
  CatalogRelocationGroup rename_group(const std::string& new_root, const std::string& new_stem) {
    return CatalogRelocationGroup{"/r", new_root, "/r/img", new_root + "/" + new_stem, "jpg",
                                  {{"jpg", new_stem + ".jpg", new_root + "/" + new_stem + ".jpg",
                                    new_root + "/" + new_stem + ".ims-props", std::nullopt},
                                   {"eps", new_stem + ".eps", new_root + "/" + new_stem + ".eps", std::nullopt,
                                    std::nullopt}}};
  }
  std::vector<std::string> asset_rows() {
    return rows_of(db_, "SELECT id, root_folder, parent_folder, filename, full_path, basename_key, ims_props_path "
                        "FROM assets ORDER BY id");
  }
};

TEST_F(RelocationCommitsTest, AGroupMovesWithItsIdentityDocumentAndMarker) {
  ok(commit_relocation_batch(pool(), "tx1", {rename_group("/t", "new")}));
  EXPECT_EQ(asset_rows(), (std::vector<std::string>{"eps|/t|/t|new.eps|/t/new.eps|/t/new|<null>",
                                                    "jpg|/t|/t|new.jpg|/t/new.jpg|/t/new|/t/new.ims-props",
                                                    "other|/s|/s|x.jpg|/s/x.jpg|/s/x|<null>"}));
  EXPECT_EQ(text_of(db_, "SELECT path FROM ims_props_documents"), "/t/new.ims-props");
  const std::vector<std::string> identity = rows_of(db_, "SELECT root_folder, basename_key, asset_id FROM logical_asset_identities");
  // The identity has moved: one row remains, and none is left under /r.
  EXPECT_EQ(identity, std::vector<std::string>{"/t|/t/new|jpg"});
  // The batch uses one time throughout. The marker, the assets and the identity must carry the
  // same text, not merely close ones.
  const std::string stamp = text_of(db_, "SELECT committed_at_utc FROM asset_relocation_commits WHERE transaction_id='tx1'");
  EXPECT_EQ(text_of(db_, "SELECT indexed_at_utc FROM assets WHERE id='eps'"), stamp);
  EXPECT_EQ(text_of(db_, "SELECT updated_at_utc FROM logical_asset_identities"), stamp);
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;

  EXPECT_TRUE(ok(has_relocation_commit(pool(), "tx1")));
  ok(delete_relocation_commit(pool(), "tx1"));
  // Deleting the marker a second time is not an error.
  ok(delete_relocation_commit(pool(), "tx1"));
  EXPECT_FALSE(ok(has_relocation_commit(pool(), "tx1")));
}

TEST_F(RelocationCommitsTest, ChecksBeforeTheTransaction) {
  EXPECT_EQ(commit_relocation_batch(pool(), "t", {}).error(), "quillet:relocationBatchEmpty");
  CatalogRelocationGroup empty = rename_group("/t", "new");
  empty.members.clear();
  // A valid first group does not save the batch; one group without members refuses all of it.
  EXPECT_EQ(commit_relocation_batch(pool(), "t", {rename_group("/t", "a"), empty}).error(),
            "quillet:relocationGroupEmpty");
  // Both groups would end at /t/a, a clash that shows in the request itself without asking the
  // database.
  EXPECT_EQ(commit_relocation_batch(pool(), "t", {rename_group("/t", "a"), rename_group("/t", "a")}).error(),
            "quillet:relocationDuplicateDestination");
  EXPECT_EQ(commit_single_relocation(pool(), "/r", "/t", "/r/img", "/t/a", "jpg", "t", {}).error(),
            "quillet:relocationGroupEmpty");
  // None of the refusals above may leave a marker, because a marker says that the relocation was
  // committed.
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_relocation_commits"), 0);
}

TEST_F(RelocationCommitsTest, TakenDestinationsAndChangedSourcesRollEverythingBack) {
  const std::vector<std::string> before = asset_rows();
  // The unrelated asset already holds /s/x under /s.
  Status st = commit_relocation_batch(pool(), "t", {rename_group("/s", "x")});
  // The key /s/x under /s belongs to an asset outside the group, so neither of the group's files
  // may move there.
  EXPECT_EQ(st.error(), "quillet:relocationDestinationTaken");
  // Its own key again (an extension's case changed) passes the destination check.
  ok(commit_single_relocation(pool(), "/r", "/r", "/r/img", "/r/img", "jpg", "same",
                                     {{"jpg", "img.JPG", "/r/img.JPG", std::nullopt, std::nullopt},
                                      {"eps", "img.EPS", "/r/img.EPS", std::nullopt, std::nullopt}}));
  // These updates put back by hand what the commit above changed, including the sidecar path it
  // was given as nullopt. The next check needs the rows exactly as they were at the start.
  exec_ok(db_, "UPDATE assets SET filename='img.jpg', full_path='/r/img.jpg', ims_props_path='/r/img.ims-props' "
               "WHERE id='jpg'");
  exec_ok(db_, "UPDATE assets SET filename='img.eps', full_path='/r/img.eps' WHERE id='eps'");
  ASSERT_EQ(asset_rows(), before);

  // The request still expects eps to have the key /r/img. The mismatch must stop the batch, and
  // the error names the asset after the bar.
  exec_ok(db_, "UPDATE assets SET basename_key='/r/changed' WHERE id='eps'");
  st = commit_relocation_batch(pool(), "t", {rename_group("/t", "new")});
  EXPECT_EQ(st.error(), "quillet:relocationSourceChanged|eps");
  // jpg itself still matched the request and comes first in the group, but it may not move without
  // eps.
  EXPECT_EQ(text_of(db_, "SELECT full_path FROM assets WHERE id='jpg'"), "/r/img.jpg");  // rolled back
  EXPECT_FALSE(ok(has_relocation_commit(pool(), "t")));
}

TEST_F(RelocationCommitsTest, RecommittingRenewsTheMarkerAndClearCounts) {
  EXPECT_EQ(ok(clear_relocation_commits(pool())), 0u);
  // The marker tx exists before the commit. Committing must renew its time instead of failing on
  // the duplicate, which leaves two markers for the clear to count.
  exec_ok(db_, "INSERT INTO asset_relocation_commits VALUES('tx','old'),('tx2','old')");
  ok(commit_relocation_batch(pool(), "tx", {rename_group("/t", "new")}));
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_relocation_commits WHERE transaction_id='tx' AND committed_at_utc<>'old'"), 1);
  EXPECT_EQ(ok(clear_relocation_commits(pool())), 2u);
}

}  // namespace
}  // namespace quillet::db
