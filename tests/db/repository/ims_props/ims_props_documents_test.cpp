/*
 * Checks how a parsed document is stored for an asset, read back as info and cleared again.
 * Storing touches several tables at once: the document itself, the metadata sets, the common
 * metadata, the markers and the summary columns on the asset. The tests therefore look at all of
 * them after a success and after a failure. Account labels are the one thing carried over from the
 * rows being replaced, so some tests write markers before the document.
 */
#include "db/repository/ims_props/ims_props_documents.h"

#include <gtest/gtest.h>

#include "db/repository/asset_test_support.h"
#include "db/repository/ims_props/asset_markers.h"
#include "lib/json/codec.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::ImsPropsDocument;
using models::ImsMarker;

// The raw JSON has spaces and a "from" key that a rebuilt text would lack. Finding it unchanged in
// the table proves that the document's own text is stored as given.
ImsMarker file_marker(const std::string& name, std::optional<std::string> subject) {
  return ImsMarker{name, subject, "2024-01-01T00:00:00Z", json::Value(1), std::nullopt,
                   "{\"name\": \"" + name + "\", \"from\": \"file\"}"};
}

ImsPropsDocument document() {
  ImsPropsDocument d;
  d.path = "/r/a.ims-props";
  // Both sets list only the title as overridden, but differ in name. For "shutterstock" the
  // description and keywords are dropped on storing, while the set with the empty name keeps its
  // description.
  d.raw_json = R"({"props":{"shutterstock":{"title":"T","description":"D","keywords":["k"],"quilletOverrides":["title"]},)"
               R"("":{"title":"T","description":"D","quilletOverrides":["title"]}}})";
  d.imstocker_asset_id = "ims-1";
  d.switched_type = "release";
  d.modified_at_utc = "m";
  d.content_hash = "h";
  d.updated_at = "u";
  d.account_id = "acct";
  d.metadata_set_names = {"shutterstock", ""};
  // Two markers share a name and two share a subject, so a label matched by only one of the two
  // would land on a wrong row.
  d.markers = {file_marker("upload", "a"), file_marker("upload", "b"), file_marker("submit", "a")};
  models::CommonMetadata common;
  common.country = "DE";
  common.raw_json = "{}";
  d.common_metadata = common;
  return d;
}

class ImsPropsDocumentsTest : public AssetRepositoryFixture {
 protected:
  void SetUp() override {
    AssetRepositoryFixture::SetUp();
    // A single asset is saved, which is why many queries below can read from assets without a
    // WHERE clause.
    save({asset_at("a", "/r", "/r/a.jpg")});
  }
  std::vector<std::string> marker_rows() {
    return rows_of(db_, "SELECT position, marker_name, subject, account_label, raw_json FROM asset_ims_markers "
                        "WHERE asset_id='a' ORDER BY position");
  }
  std::vector<std::string> set_rows() {
    return rows_of(db_, "SELECT metadata_set, json_blob, source FROM asset_metadata_sets WHERE asset_id='a' "
                        "ORDER BY metadata_set");
  }
};

TEST_F(ImsPropsDocumentsTest, StoringReplacesSetsCommonAndMarkersKeepingAccountLabels) {
  models::QuilletSidecarMarker labelled{"upload", "a", "t", nullptr, "Acct1"};
  models::QuilletSidecarMarker unlabelled{"submit", "a", "t", nullptr, std::nullopt};
  // These rows must exist before the document is stored, because the label Acct1 can come only
  // from them: the document's markers have no labels.
  ok(replace_asset_markers(pool(), {{"a", {labelled, unlabelled}}}));
  // This set has a different source and still disappears when the document is stored, as
  // set_rows() shows below. Clearing, tested further down, keeps such a set.
  exec_ok(db_, "INSERT INTO asset_metadata_sets(asset_id,metadata_set,json_blob,source) VALUES('a','mine','{}','quillet')");

  ok(store_ims_props_document(pool(), "a", document()));
  // Acct1 goes to the marker with the same name and subject. The upload for "b" shares only the
  // name and the submit for "a" only the subject, so both stay without a label.
  EXPECT_EQ(marker_rows(), (std::vector<std::string>{R"(0|upload|a|Acct1|{"name": "upload", "from": "file"})",
                                                     R"(1|upload|b|<null>|{"name": "upload", "from": "file"})",
                                                     R"(2|submit|a|<null>|{"name": "submit", "from": "file"})"}));
  EXPECT_EQ(set_rows(), (std::vector<std::string>{
                            R"(|{"title":"T","description":"D","quilletOverrides":["title"]}|ims-props)",
                            R"(shutterstock|{"title":"T","quilletOverrides":["title"]}|ims-props)"}));
  // The asset row repeats the main facts of the document. The set names stay in the document's
  // order here, not sorted.
  EXPECT_EQ(rows_of(db_, "SELECT ims_props_path, imstocker_asset_id, imstocker_switched_type, "
                         "ims_props_modified_at_utc, ims_props_hash, ims_props_updated_at, ims_metadata_sets_json, "
                         "ims_marker_count FROM assets"),
            std::vector<std::string>{R"(/r/a.ims-props|ims-1|release|m|h|u|["shutterstock",""]|3)"});
  EXPECT_EQ(text_of(db_, "SELECT country FROM asset_common_metadata"), "DE");

  // The same document again leaves the same rows.
  const std::vector<std::string> markers = marker_rows(), sets = set_rows();
  // The label must survive this second round too, so it has to be picked up from the old rows
  // before they are replaced. The document row is replaced as well, not added to.
  ok(store_ims_props_document(pool(), "a", document()));
  EXPECT_EQ(marker_rows(), markers);
  EXPECT_EQ(set_rows(), sets);
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM ims_props_documents"), 1);

  // Without common metadata the committed row goes.
  ImsPropsDocument bare = document();
  // Absent common metadata means that the asset has none, not that the old row should stay.
  bare.common_metadata.reset();
  ok(store_ims_props_document(pool(), "a", bare));
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_common_metadata"), 0);
}

TEST_F(ImsPropsDocumentsTest, AFailedStoreKeepsTheOldData) {
  ok(store_ims_props_document(pool(), "a", document()));
  const std::vector<std::string> markers = marker_rows(), sets = set_rows();
  // The trigger makes one chosen marker insert fail inside the store, which an ordinary document
  // would not do.
  exec_ok(db_, "CREATE TRIGGER boom BEFORE INSERT ON asset_ims_markers WHEN NEW.subject = 'boom' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ImsPropsDocument failing = document();
  failing.raw_json = R"({"props":{"x":1}})";
  failing.common_metadata.reset();
  failing.path = "/r/other.ims-props";
  // The refused marker is the last of four, and the path, sets and common metadata differ as well.
  // Anything left over from a half-finished store would show in one of the checks below.
  failing.markers.push_back(file_marker("upload", "boom"));
  // The message raised by the trigger reaches the caller unchanged.
  EXPECT_EQ(store_ims_props_document(pool(), "a", failing).error(), "refused");
  EXPECT_EQ(marker_rows(), markers);
  EXPECT_EQ(set_rows(), sets);
  EXPECT_EQ(text_of(db_, "SELECT path FROM ims_props_documents"), "/r/a.ims-props");
  EXPECT_EQ(text_of(db_, "SELECT ims_props_path FROM assets"), "/r/a.ims-props");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_common_metadata"), 1);
  EXPECT_FALSE(store_ims_props_document(pool(), "ghost", document()).ok());
}

TEST_F(ImsPropsDocumentsTest, ClearingKeepsTheProgramsOwnSets) {
  ok(store_ims_props_document(pool(), "a", document()));
  // Inserted after the store, since storing would have removed it. Its source "quillet" is what
  // sets it apart from the rows with source "ims-props", which clearing deletes.
  exec_ok(db_, "INSERT INTO asset_metadata_sets(asset_id,metadata_set,json_blob,source) VALUES('a','mine','{}','quillet')");
  exec_ok(db_, "UPDATE assets SET ims_external_conflict=1, ims_external_changed_at='x'");
  ok(clear_ims_props_data(pool(), "a"));
  // Clearing an asset that has nothing left to clear succeeds too.
  ok(clear_ims_props_data(pool(), "a"));
  EXPECT_EQ(set_rows(), std::vector<std::string>{"mine|{}|quillet"});
  EXPECT_TRUE(marker_rows().empty());
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_common_metadata"), 0);
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM ims_props_documents"), 0);
  // Cleared columns do not all become NULL: the list of set names turns into an empty JSON array,
  // and the count and the conflict flag into 0.
  EXPECT_EQ(rows_of(db_, "SELECT ims_props_path, imstocker_switched_type, ims_metadata_sets_json, ims_marker_count, "
                         "ims_external_conflict, ims_external_changed_at FROM assets"),
            std::vector<std::string>{"<null>|<null>|[]|0|0|<null>"});
}

TEST_F(ImsPropsDocumentsTest, InfoReadsTheDocumentWithAllSetsAndMarkers) {
  // An asset without a document gives an empty optional, not an error.
  EXPECT_EQ(ok(load_ims_props_info(pool(), "a")), std::nullopt);
  ok(store_ims_props_document(pool(), "a", document()));
  exec_ok(db_, "INSERT INTO asset_metadata_sets(asset_id,metadata_set,json_blob,source) VALUES('a','B','{}','quillet')");
  std::optional<models::ImsPropsInfo> info = ok(load_ims_props_info(pool(), "a"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->path, "/r/a.ims-props");
  // The id in the info is the one from the document, not the key "a" of the asset row.
  EXPECT_EQ(info->asset_id, "ims-1");
  EXPECT_EQ(info->account_id, "acct");
  // The names come from the stored set rows, whatever their source, in sorted order. So "B" is
  // included although the document never named it.
  EXPECT_EQ(info->metadata_set_names, (std::vector<std::string>{"", "B", "shutterstock"}));
  ASSERT_EQ(info->markers.size(), 3u);
  EXPECT_EQ(info->markers[0].account_label, std::nullopt);
  ASSERT_TRUE(info->primary_common);
  EXPECT_EQ(info->primary_common->country, "DE");

  // Unreadable JSON in the document fails the whole call, unlike unreadable marker data, which is
  // read as null.
  exec_ok(db_, "UPDATE ims_props_documents SET raw_json='{not json'");
  EXPECT_FALSE(load_ims_props_info(pool(), "a").ok());
}

TEST_F(ImsPropsDocumentsTest, SwitchedTypeAndConflictMark) {
  ok(set_imstocker_switched_type(pool(), "a", true));
  EXPECT_EQ(text_of(db_, "SELECT imstocker_switched_type FROM assets"), "release");
  // Switching off stores NULL rather than the name of another type.
  ok(set_imstocker_switched_type(pool(), "a", false));
  EXPECT_EQ(int_of(db_, "SELECT imstocker_switched_type IS NULL FROM assets"), 1);
  ok(set_ims_external_conflict(pool(), "a", true, "when"));
  EXPECT_EQ(rows_of(db_, "SELECT ims_external_conflict, ims_external_changed_at FROM assets"),
            std::vector<std::string>{"1|when"});
  ok(set_ims_external_conflict(pool(), "a", false, std::nullopt));
  EXPECT_EQ(rows_of(db_, "SELECT ims_external_conflict, ims_external_changed_at FROM assets"),
            std::vector<std::string>{"0|<null>"});
  // An unknown asset is no error here, whereas storing a document for one fails.
  ok(set_imstocker_switched_type(pool(), "ghost", true));
}

}  // namespace
}  // namespace quillet::db
