#include "sidecars/quillet_sidecar/sidecar_restoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "db/repository/assets/sidecar_state.h"
#include "db/repository/common_metadata.h"
#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/lookups.h"
#include "db/repository/metadata_sets/listings.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::sidecars::quillet_sidecar::testing {
namespace {

namespace fs = std::filesystem;

models::QuilletSidecarDocument sidecar_of(const std::string& id) {
  models::QuilletSidecarDocument doc;
  doc.asset.id = id;
  doc.metadata = {"New title", "New description", {"one", "two"}};
  models::QuilletSidecarCommon common;
  common.country = "DE";
  common.editorial = true;
  doc.common = common;
  doc.metadata_sets.emplace("shutterstock", json::Value(json::Object{{"title", "Set title"}}));
  doc.markers.push_back({"upload", std::string("shutterstock"), std::string("2026-02-01T00:00:00.000Z"), {}, {}});
  return doc;
}

class SidecarRestoringTest : public SidecarFixture {
 protected:
  void write_sidecar(const models::QuilletSidecarDocument& doc, const std::string& name = "photo.quillet") {
    test::write_text(media_ / name, models::serialize_quillet_sidecar_document(doc));
  }
};

TEST_F(SidecarRestoringTest, RestoreChecksIdentityThenReplacesCommittedState) {
  add_file(kIdA, "photo.jpg");
  ok(db::commit_file_metadata(pool(), revision_, {{kIdA, "Old", "Old", {"old"}}}, {}));
  ok(db::record_asset_marker(pool(), kIdA, "old-marker", {models::MarkerEntry{}}, std::nullopt));
  EXPECT_TRUE(ok(db::store_metadata_draft(pool(), {kIdA, "Draft", "Old", {"old"}})));

  write_sidecar(sidecar_of(kIdB));
  Result<SidecarRestoreResult> conflict = restore_quillet_sidecar_for_asset(ctx(), kIdA);
  EXPECT_EQ(conflict.error(), std::string("Quillet sidecar identity conflict: sidecar ") + kIdB + " != catalog " + kIdA);
  EXPECT_EQ(ok(db::load_committed_metadata(pool(), kIdA)).title, "Old");

  write_sidecar(sidecar_of(kIdA));
  SidecarRestoreResult result = ok(restore_quillet_sidecar_for_asset(ctx(), kIdA));
  EXPECT_EQ(result.asset_id, kIdA);
  EXPECT_TRUE(result.restored);
  const models::AssetMetadata committed = ok(db::load_committed_metadata(pool(), kIdA));
  EXPECT_EQ(committed.title, "New title");
  EXPECT_EQ(committed.keywords, (std::vector<std::string>{"one", "two"}));
  const std::optional<models::CommonMetadata> common = ok(db::load_common_metadata(pool(), kIdA));
  ASSERT_TRUE(common);
  EXPECT_EQ(common->country, "DE");
  EXPECT_EQ(common->editorial, true);
  const auto sets = ok(db::load_asset_metadata_set_map(pool(), kIdA));
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets.begin()->first, "shutterstock");
  const auto markers = ok(db::list_asset_ims_markers(pool(), kIdA));
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].name, "upload");
  EXPECT_FALSE(ok(db::count_asset_drafts(pool(), kIdA)));
  const std::optional<db::SidecarState> state = ok(db::load_sidecar_state(pool(), kIdA));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sidecar_path, (media_ / "photo.quillet").string());
}

TEST_F(SidecarRestoringTest, WriteAndApplyRefusesAnAssetWithDrafts) {
  add_file(kIdA, "photo.jpg");
  EXPECT_TRUE(ok(db::store_metadata_draft(pool(), {kIdA, "Draft", "", {}})));
  Result<SidecarRestoreResult> r = write_and_apply_quillet_sidecar(ctx(), kIdA, sidecar_of(kIdB));
  EXPECT_EQ(r.error(), std::string("quillet:copyDraftConflict|") + kIdA);
  EXPECT_FALSE(fs::exists(media_ / "photo.quillet"));

  // Without drafts the document is written under the target's id and restored.
  ok(db::delete_metadata_drafts(pool(), {kIdA}));
  ok(write_and_apply_quillet_sidecar(ctx(), kIdA, sidecar_of(kIdB)));
  EXPECT_EQ(ok(load_quillet_sidecar_document(media_ / "photo.quillet")).asset.id, kIdA);
  EXPECT_EQ(ok(db::load_committed_metadata(pool(), kIdA)).title, "New title");
}

TEST_F(SidecarRestoringTest, DefinitionsFromAFileNeverTouchBuiltInStatuses) {
  add_file(kIdA, "photo.jpg");
  const std::vector<models::StatusDefinition> before = ok(db::list_status_definitions(pool()));
  auto system = std::find_if(before.begin(), before.end(), [](const auto& d) { return d.is_system; });
  ASSERT_NE(system, before.end());

  models::QuilletSidecarDocument doc = sidecar_of(kIdA);
  models::StatusDefinition hijack = *system;
  hijack.title = "Rewritten";
  hijack.is_system = false;
  models::StatusDefinition mine;
  mine.name = "mine";
  mine.title = "Mine";
  mine.color = "#123456";
  mine.is_system = true;
  doc.portable_definitions.statuses = {hijack, mine};
  ok(restore_sidecar_onto_asset(ctx(), kIdA, doc, std::nullopt));

  const std::vector<models::StatusDefinition> after = ok(db::list_status_definitions(pool()));
  auto kept = std::find_if(after.begin(), after.end(), [&](const auto& d) { return d.name == system->name; });
  ASSERT_NE(kept, after.end());
  EXPECT_EQ(*kept, *system);
  auto added = std::find_if(after.begin(), after.end(), [](const auto& d) { return d.name == "mine"; });
  ASSERT_NE(added, after.end());
  EXPECT_FALSE(added->is_system);

  Result<SidecarRestoreResult> other = restore_sidecar_onto_asset(ctx(), kIdA, sidecar_of(kIdB), std::nullopt);
  EXPECT_EQ(other.error(), "Quillet sidecar cannot be restored onto a different asset UUID");
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar::testing
