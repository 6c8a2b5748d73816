/*
 * Runs catalog edits that also rewrite an asset's .quillet sidecar, then reads back both sides:
 * the rows through the db functions and the file through load_quillet_sidecar_document. The edits
 * address assets by id, so add_file comes first in each test. An edit commits to the catalog and
 * then publishes, and the two can end differently: a commit may stand although its publish was
 * refused. An import refused because of a draft stops before either.
 */
#include "sidecars/quillet_sidecar/sidecar_catalog_edits.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/repository/assets/sidecar_state.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/ims_props/ims_props_documents.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata_sets/listings.h"
#include "sidecars/quillet_sidecar/ims_props_reader.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::sidecars::quillet_sidecar::testing {
namespace {

namespace fs = std::filesystem;

class SidecarCatalogEditsTest : public SidecarFixture {
 protected:
  // Goes through a real file and the real reader, so the import gets what it would get from disk.
  // The result is unwrapped without a check, so the text has to stay readable for read_ims_props.
  models::ImsPropsDocument ims_props_beside(const std::string& name) {
    const fs::path path = media_ / name;
    test::write_text(path, R"({"assetId":"x:acc","props":{"":{"title":"From ImStocker","keywords":["k"]},
                              "shutterstock":{"title":"Set"}},"markers":[{"name":"upload","subject":"s"}]})");
    return read_ims_props(path).value();
  }
};

TEST_F(SidecarCatalogEditsTest, ImportTurnsImsPropsIntoTheOwnSidecar) {
  add_file(kIdA, "photo.jpg");
  ok(import_ims_props_and_publish(ctx(), kIdA, ims_props_beside("photo.ims-props")));
  const models::QuilletSidecarDocument doc = ok(load_quillet_sidecar_document(media_ / "photo.quillet"));
  EXPECT_EQ(doc.metadata.title, "From ImStocker");
  EXPECT_EQ(doc.markers.size(), 1u);
  EXPECT_EQ(doc.metadata_sets.count("shutterstock"), 1u);
  // No ims-props info is kept for the asset; has_legacy_ims_import is what still tells that an
  // import took place.
  EXPECT_FALSE(ok(db::load_ims_props_info(pool(), kIdA)));
  EXPECT_TRUE(ok(db::has_legacy_ims_import(pool(), kIdA)));
  EXPECT_TRUE(ok(db::load_sidecar_state(pool(), kIdA)));
  EXPECT_EQ(ok(db::list_asset_ims_markers(pool(), kIdA)).size(), 1u);
}

TEST_F(SidecarCatalogEditsTest, ImportOverDraftsIsRefusedBeforeAnythingIsStored) {
  add_file(kIdA, "photo.jpg");
  EXPECT_TRUE(ok(db::store_metadata_draft(pool(), {kIdA, "Draft", "", {}})));
  Status st = import_ims_props_and_publish(ctx(), kIdA, ims_props_beside("photo.ims-props"));
  EXPECT_EQ(st.error(), "quillet:imsRecoveryDraftConflict");
  // Neither the draft's title nor the imported one has reached the committed metadata, so the
  // draft check runs ahead of the commit and not just ahead of the publish.
  EXPECT_EQ(ok(db::load_committed_metadata(pool(), kIdA)).title, "");
  EXPECT_FALSE(ok(db::load_ims_props_info(pool(), kIdA)));
  EXPECT_FALSE(fs::exists(media_ / "photo.quillet"));
}

TEST_F(SidecarCatalogEditsTest, StatusMarkersCommitAndReportEachPublish) {
  add_file(kIdA, "good.jpg");
  add_file(kIdB, "newer.jpg");
  // Publishing writes version 1 and refuses to replace a file that states a higher one, so this
  // asset's commit succeeds while its publish fails.
  test::write_text(media_ / "newer.quillet", "{\"version\":2}");
  SidecarPublishOutcomes added = ok(add_status_marker(ctx(), {kIdA, kIdB}, "mine", std::nullopt));
  ASSERT_EQ(added.size(), 2u);
  // Outcomes follow the order of the ids passed in. An empty optional means published; otherwise
  // it holds the publish error.
  EXPECT_EQ(added[0], std::make_pair(std::string(kIdA), std::optional<std::string>()));
  EXPECT_EQ(added[1].second, "quillet:profileNewer|" + (media_ / "newer.quillet").string());
  EXPECT_EQ(ok(db::list_asset_ims_markers(pool(), kIdB)).size(), 1u);  // the commit stays
  EXPECT_EQ(ok(load_quillet_sidecar_document(media_ / "good.quillet")).markers.size(), 1u);

  // The asset carries no marker of this name, so nothing changes and it gets no outcome at all,
  // not even a successful one.
  EXPECT_TRUE(ok(remove_status_marker(ctx(), {kIdA}, "other", {std::nullopt})).empty());
  SidecarPublishOutcomes removed = ok(remove_status_marker(ctx(), {kIdA}, "mine", {std::nullopt}));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(ok(load_quillet_sidecar_document(media_ / "good.quillet")).markers.empty());
}

TEST_F(SidecarCatalogEditsTest, SetProjectionCommitsAndRepublishes) {
  add_file(kIdA, "photo.jpg");
  models::MetadataSetDraft projection;
  projection.asset_id = kIdA;
  projection.metadata_set = "shutterstock";
  projection.title = {false, "Own set title"};
  const models::AssetMetadata metadata{kIdA, "", "", {}};
  // The blank name is refused although projection.metadata_set is filled in, so the check is on
  // the name argument. Blanks count as empty.
  EXPECT_EQ(commit_native_metadata_set_projection(ctx(), kIdA, "  ", metadata, {}, projection, {}).error(),
            "Native metadata set name cannot be empty");
  ok(commit_native_metadata_set_projection(ctx(), kIdA, "shutterstock", metadata, {}, projection, {}));
  EXPECT_EQ(ok(db::load_asset_metadata_set_map(pool(), kIdA)).count("shutterstock"), 1u);
  const models::QuilletSidecarDocument doc = ok(load_quillet_sidecar_document(media_ / "photo.quillet"));
  ASSERT_EQ(doc.metadata_sets.count("shutterstock"), 1u);
  EXPECT_EQ(doc.metadata_sets.at("shutterstock").find("title")->as_string(), "Own set title");
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar::testing
