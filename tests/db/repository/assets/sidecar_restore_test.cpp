/*
 * Checks that restoring an asset from its sidecar makes the catalog rows equal to what the sidecar
 * held, replacing metadata, sets and markers and discarding drafts. If a recovery record is
 * passed, drafts block the restore instead, and on success the imported props document gives way
 * to a note of its path and hash. The tests seed older rows, restore, and read the tables
 * directly; a failed restore must leave the earlier state in place. The last test covers two
 * narrower commits, one for a single metadata set and one for the common metadata.
 */
#include "db/repository/assets/sidecar_restore.h"

#include <gtest/gtest.h>

#include "db/repository/asset_test_support.h"
#include "db/repository/ims_props/ims_props_documents.h"
#include "lib/json/parse.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

// The result is dereferenced without a check, so the text passed in must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse_json_value(text); }

class SidecarRestoreTest : public AssetRepositoryFixture {
 protected:
  void SetUp() override {
    AssetRepositoryFixture::SetUp();
    models::Asset a = asset_at("a", "/r", "/r/a.jpg");
    // The asset starts as a release so that the tests can see whether a restore clears this
    // column.
    a.imstocker_switched_type = "release";
    save({a});
  }
  SidecarRestore restore() {
    SidecarRestore r;
    // The asset id inside the metadata does not count. The rows are written for the id passed to
    // the restore, here "a".
    r.metadata = models::AssetMetadata{"ignored", "Title", "Desc", {"k1", "k2"}};
    models::CommonMetadata common;
    common.country = "FR";
    common.raw_json = "{}";
    r.common = common;
    // quilletOverrides lists only the title, so the description is there to be dropped when the
    // set is stored.
    r.metadata_sets["shutterstock"] = parsed(R"({"title":"S","description":"x","quilletOverrides":["title"]})");
    r.metadata_sets[""] = parsed(R"({"title":"P","description":"y","quilletOverrides":[]})");
    // The second marker has nothing but a name, which shows how absent parts are written.
    r.markers = {{"upload", "s", "t", json::Value(1), "L"}, {"favorite", std::nullopt, std::nullopt, nullptr, std::nullopt}};
    return r;
  }
  // The path and hash match the document that the recovery test stores beforehand.
  ImsRecoveryRecord recovery() {
    models::ImsPropsDocument doc;
    doc.path = "/r/a.ims-props";
    doc.content_hash = "doc-hash";
    return ImsRecoveryRecord{"/r/a.quillet", "m", "h", doc};
  }
  CommittedKeywordsRevision revision_;
};

TEST_F(SidecarRestoreTest, TheCatalogStateBecomesTheSidecars) {
  // This set and the two drafts below are leftovers that the sidecar does not know. The restore
  // has to remove them, not merge with them.
  exec_ok(db_, "INSERT INTO asset_metadata_sets(asset_id,metadata_set,json_blob,source) VALUES('a','old','{}','ims-props')");
  exec_ok(db_, "INSERT INTO common_metadata_drafts(asset_id) VALUES('a')");
  exec_ok(db_, "INSERT INTO metadata_drafts(asset_id,title) VALUES('a','draft')");
  SidecarRestore r = restore();
  r.is_release = false;
  ok(restore_asset_from_sidecar(pool(), revision_, "a", r, std::nullopt));

  EXPECT_EQ(rows_of(db_, "SELECT asset_id, title, description FROM asset_metadata"),
            std::vector<std::string>{"a|Title|Desc"});
  EXPECT_EQ(text_of(db_, "SELECT country FROM asset_common_metadata"), "FR");
  // The shutterstock set keeps its title and loses the description, which its overrides do not
  // name. The source changes to quillet, and the set named old is gone.
  EXPECT_EQ(rows_of(db_, "SELECT metadata_set, json_blob, source FROM asset_metadata_sets ORDER BY metadata_set"),
            (std::vector<std::string>{R"(|{"title":"P","description":"y","quilletOverrides":[]}|quillet)",
                                      R"(shutterstock|{"title":"S","quilletOverrides":["title"]}|quillet)"}));
  // Positions count from 0 in the order of the vector. Absent parts and null data are left out of
  // the JSON, not written as null.
  EXPECT_EQ(rows_of(db_, "SELECT position, raw_json FROM asset_ims_markers ORDER BY position"),
            (std::vector<std::string>{R"(0|{"name":"upload","subject":"s","at":"t","data":1,"accountLabel":"L"})",
                                      R"(1|{"name":"favorite"})"}));
  EXPECT_EQ(int_of(db_, "SELECT (SELECT COUNT(*) FROM metadata_drafts) + (SELECT COUNT(*) FROM common_metadata_drafts)"), 0);
  // The asset row repeats a summary of the other tables, the number of markers and the names of
  // the sets, which must change along with them. is_release was false, so the type is cleared.
  EXPECT_EQ(rows_of(db_, "SELECT imstocker_switched_type, ims_marker_count, ims_metadata_sets_json FROM assets"),
            std::vector<std::string>{R"(<null>|2|["","shutterstock"])"});
  EXPECT_EQ(revision_.current(), 1u);

  // Nothing in the sidecar: nothing in the catalog.
  ok(restore_asset_from_sidecar(pool(), revision_, "a", SidecarRestore{}, std::nullopt));
  // An empty restore is a valid state, not a request to leave things alone: it removes what the
  // first one wrote.
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_common_metadata"), 0);
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_ims_markers"), 0);
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_metadata_sets"), 0);
  EXPECT_EQ(text_of(db_, "SELECT ims_metadata_sets_json FROM assets"), "[]");
}

TEST_F(SidecarRestoreTest, RecoveryRefusesOverDraftsAndOtherwiseSupersedesTheImport) {
  models::ImsPropsDocument doc;
  doc.path = "/r/a.ims-props";
  doc.raw_json = "{}";
  doc.content_hash = "doc-hash";
  ok(store_ims_props_document(pool(), "a", doc));
  // A single draft is enough to block the recovery, since going ahead would lose an edit that has
  // not been committed.
  exec_ok(db_, "INSERT INTO common_metadata_drafts(asset_id) VALUES('a')");

  Status st = restore_asset_from_sidecar(pool(), revision_, "a", restore(), recovery());
  EXPECT_EQ(st.error(), "quillet:imsRecoveryDraftConflict");
  // The refusal leaves both sides as they were: no metadata is written and the imported document
  // is still there.
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_metadata"), 0);
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM ims_props_documents"), 1);

  exec_ok(db_, "DELETE FROM common_metadata_drafts");
  // The same request passes once the draft is gone, so the draft was all that stood in its way.
  ok(restore_asset_from_sidecar(pool(), revision_, "a", restore(), recovery()));
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM ims_props_documents"), 0);
  EXPECT_EQ(rows_of(db_, "SELECT ims_props_path, ims_props_hash, imstocker_switched_type FROM assets"),
            std::vector<std::string>{"<null>|<null>|<null>"});
  // The document is deleted, but its path and hash are kept here, taken from the recovery record.
  EXPECT_EQ(rows_of(db_, "SELECT source_path, content_hash FROM legacy_ims_props_imports"),
            std::vector<std::string>{"/r/a.ims-props|doc-hash"});
  EXPECT_EQ(rows_of(db_, "SELECT sidecar_path, modified_at_utc, content_hash FROM quillet_sidecar_state"),
            std::vector<std::string>{"/r/a.quillet|m|h"});

  // Without a recovery record the drafts are simply discarded.
  exec_ok(db_, "INSERT INTO common_metadata_drafts(asset_id) VALUES('a')");
  SidecarRestore release = restore();
  // The column is NULL after the recovery above, so true has to write the value, not just keep an
  // earlier one.
  release.is_release = true;
  ok(restore_asset_from_sidecar(pool(), revision_, "a", release, std::nullopt));
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM common_metadata_drafts"), 0);
  EXPECT_EQ(text_of(db_, "SELECT imstocker_switched_type FROM assets"), "release");
}

TEST_F(SidecarRestoreTest, AFailureHalfWayLeavesTheAssetAsItWas) {
  // This first restore sets the state to fall back to: the title "Title" and two markers.
  ok(restore_asset_from_sidecar(pool(), revision_, "a", restore(), std::nullopt));
  exec_ok(db_, "CREATE TRIGGER boom BEFORE INSERT ON asset_ims_markers WHEN NEW.marker_name = 'boom' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  SidecarRestore failing = restore();
  failing.metadata.title = "Changed";
  // The trigger refuses the last of three markers, so the restore fails only when it gets that
  // far. The new title must not survive.
  failing.markers.push_back({"boom", std::nullopt, std::nullopt, nullptr, std::nullopt});
  EXPECT_EQ(restore_asset_from_sidecar(pool(), revision_, "a", failing, std::nullopt).error(), "refused");
  EXPECT_EQ(text_of(db_, "SELECT title FROM asset_metadata"), "Title");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_ims_markers"), 2);
  // An id without an asset is an error, not an empty success.
  EXPECT_FALSE(restore_asset_from_sidecar(pool(), revision_, "ghost", restore(), std::nullopt).ok());
}

TEST_F(SidecarRestoreTest, SingleSetAndCommonCommits) {
  exec_ok(db_, "INSERT INTO asset_metadata_sets(asset_id,metadata_set,json_blob,source) VALUES('a','shutterstock','{}','ims-props')");
  // The second draft belongs to another set of the same asset and must outlive the commit of
  // shutterstock.
  exec_ok(db_, "INSERT INTO metadata_set_drafts(asset_id,metadata_set,fields_json) VALUES('a','shutterstock','{}'),('a','other','{}')");
  ok(commit_metadata_set_value(pool(), "a", "shutterstock",
                                      parsed(R"({"title":"T","keywords":["k"],"quilletOverrides":["keywords"]})")));
  // The existing row is replaced and its source becomes quillet. The title is dropped because the
  // overrides name only the keywords.
  EXPECT_EQ(rows_of(db_, "SELECT metadata_set, json_blob, source FROM asset_metadata_sets"),
            std::vector<std::string>{R"(shutterstock|{"keywords":["k"],"quilletOverrides":["keywords"]}|quillet)"});
  EXPECT_EQ(rows_of(db_, "SELECT metadata_set FROM metadata_set_drafts"), std::vector<std::string>{"other"});

  models::CommonMetadata common;
  common.country = "IT";
  common.raw_json = R"({"kept":true})";
  exec_ok(db_, "INSERT INTO common_metadata_drafts(asset_id) VALUES('a')");
  ok(commit_common_metadata(pool(), "a", common));
  // The country goes into its own column while raw_json is stored as given, so members without a
  // column, such as kept, are not lost.
  EXPECT_EQ(rows_of(db_, "SELECT country, raw_json FROM asset_common_metadata"),
            std::vector<std::string>{R"(IT|{"kept":true})"});
  // Committing the common metadata also ends its draft.
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM common_metadata_drafts"), 0);
}

}  // namespace
}  // namespace quillet::db
