/*
 * Brings sidecar documents into the catalog, either by restoring a file that lies beside the asset
 * or by writing a document onto an asset and applying it. A restore demands that the document's id
 * is the asset's own, while write-and-apply puts the target's id in, so a document from another
 * asset can be copied. Drafts block write-and-apply, but a restore from the file discards them.
 * The staged form splits the write into begin, publish and record, which have to run in that
 * order.
 */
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
#include "support/process_gone.h"

namespace quillet::sidecars::quillet_sidecar::testing {
namespace {

namespace fs = std::filesystem;

// Fills the metadata, common fields, one set and one marker, so a restore has something to bring
// in for each. Only the id varies: passing another asset's id gives a document that is foreign to
// the target.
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
  // Puts the file on disk with no catalog step, so a restore meets it as a sidecar the catalog did
  // not publish.
  void write_sidecar(const models::QuilletSidecarDocument& doc, const std::string& name = "photo.quillet") {
    test::write_text(media_ / name, models::serialize_quillet_sidecar_document(doc));
  }
};

TEST_F(SidecarRestoringTest, RestoreChecksIdentityThenReplacesCommittedState) {
  add_file(kIdA, "photo.jpg");
  // Metadata, a marker and a draft are in place beforehand, so the checks after the restore can
  // tell replacing from merging.
  ok(db::commit_file_metadata(pool(), revision_, {{kIdA, "Old", "Old", {"old"}}}, {}));
  ok(db::record_asset_marker(pool(), kIdA, "old-marker", {models::MarkerEntry{}}, std::nullopt));
  EXPECT_TRUE(ok(db::store_metadata_draft(pool(), {kIdA, "Draft", "Old", {"old"}})));

  write_sidecar(sidecar_of(kIdB));
  Result<SidecarRestoreResult> conflict = restore_quillet_sidecar_for_asset(ctx(), kIdA);
  EXPECT_EQ(conflict.error(), std::string("Quillet sidecar identity conflict: sidecar ") + kIdB + " != catalog " + kIdA);
  // The identity check comes before the commit, so a foreign sidecar leaves the old metadata as it
  // was.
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
  // One marker and not two: old-marker is gone because the restore replaces the list instead of
  // adding to it.
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].name, "upload");
  // The draft goes with the state it was based on; left behind, it would still hold its own title
  // against the restored one.
  EXPECT_FALSE(ok(db::count_asset_drafts(pool(), kIdA)));
  const std::optional<db::SidecarState> state = ok(db::load_sidecar_state(pool(), kIdA));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sidecar_path, (media_ / "photo.quillet").string());
}

TEST_F(SidecarRestoringTest, WriteAndApplyRefusesAnAssetWithDrafts) {
  add_file(kIdA, "photo.jpg");
  EXPECT_TRUE(ok(db::store_metadata_draft(pool(), {kIdA, "Draft", "", {}})));
  // The draft causes this refusal, not the foreign id: the same document is accepted below once
  // the draft is deleted. No file may appear, since the check comes before the write.
  Result<SidecarRestoreResult> r = write_and_apply_quillet_sidecar(ctx(), kIdA, sidecar_of(kIdB));
  EXPECT_EQ(r.error(), std::string("quillet:copyDraftConflict|") + kIdA);
  EXPECT_FALSE(fs::exists(media_ / "photo.quillet"));

  // Without drafts the document is written under the target's id and restored.
  ok(db::delete_metadata_drafts(pool(), {kIdA}));
  ok(write_and_apply_quillet_sidecar(ctx(), kIdA, sidecar_of(kIdB)));
  EXPECT_EQ(ok(load_quillet_sidecar_document(media_ / "photo.quillet")).asset.id, kIdA);
  EXPECT_EQ(ok(db::load_committed_metadata(pool(), kIdA)).title, "New title");
}

// The write in three steps ends where the whole write ends: the same sidecar
// bytes, committed state and state row. Until it is published nothing is at the
// sidecar's path and no state names it; with a sidecar there already the first
// step does the whole write.
TEST_F(SidecarRestoringTest, StagedWriteEndsAsTheWholeWrite) {
  add_file(kIdA, "photo.jpg");
  add_file(kIdB, "other.jpg");
  // Produces photo.quillet with the unsplit write, as the reference for the staged result.
  ok(write_and_apply_quillet_sidecar(ctx(), kIdA, sidecar_of(kIdB)));

  StagedSidecarWrite staged = ok(begin_write_and_apply_quillet_sidecar(ctx(), kIdB, sidecar_of(kIdA)));
  const fs::path sidecar = media_ / "other.quillet";
  EXPECT_EQ(staged.path, sidecar);
  EXPECT_FALSE(fs::exists(sidecar));
  EXPECT_FALSE(ok(db::load_sidecar_state(pool(), kIdB)));
  // Begin has already committed the metadata, while the file and its state row wait for the two
  // later steps.
  EXPECT_EQ(ok(db::load_committed_metadata(pool(), kIdB)).title, "New title");
  ok(publish_staged_sidecar(staged));
  ok(record_staged_sidecar(ctx(), staged));
  // Publishing renames the temporary file to the sidecar's path, so none is left. The write is
  // also noted as the program's own.
  EXPECT_FALSE(fs::exists(staged.temp));
  EXPECT_TRUE(ctx().own_writes.is_recent(sidecar, std::chrono::seconds(5)));

  // The same document under the other id, as the whole write left it.
  std::string expected = test::read_text(media_ / "photo.quillet");
  const std::string id_a = kIdA, id_b = kIdB;
  // The two files may differ in the asset id alone, so swapping it in the reference must give the
  // staged bytes exactly. The id has to be found, because replace throws when given npos as the
  // position.
  expected.replace(expected.find(id_a), id_a.size(), id_b);
  EXPECT_EQ(test::read_text(sidecar), expected);
  const std::optional<db::SidecarState> state = ok(db::load_sidecar_state(pool(), kIdB));
  ASSERT_TRUE(state);
  const LoadedQuilletSidecar loaded = ok(load_quillet_sidecar(sidecar));
  // The row is compared with a fresh load from disk, so its path, time and hash must describe the
  // file as it lies there after the rename.
  EXPECT_EQ(state->sidecar_path, loaded.sidecar_path);
  EXPECT_EQ(state->modified_at_utc, loaded.modified_at_utc);
  EXPECT_EQ(state->content_hash, loaded.content_hash);

  models::QuilletSidecarDocument changed = sidecar_of(kIdB);
  changed.metadata.title = "Changed";
  StagedSidecarWrite in_place = ok(begin_write_and_apply_quillet_sidecar(ctx(), kIdB, changed));
  // An empty temp means that nothing is staged. other.quillet already exists, so begin has written
  // the file, committed the change and stored the new hash, as the next two checks show.
  EXPECT_TRUE(in_place.temp.empty());
  EXPECT_EQ(ok(load_quillet_sidecar_document(sidecar)).metadata.title, "Changed");
  EXPECT_EQ(ok(db::load_sidecar_state(pool(), kIdB))->content_hash, ok(load_quillet_sidecar(sidecar)).content_hash);

  EXPECT_TRUE(ok(db::store_metadata_draft(pool(), {kIdA, "Draft", "", {}})));
  EXPECT_EQ(begin_write_and_apply_quillet_sidecar(ctx(), kIdA, sidecar_of(kIdA)).error(),
            std::string("quillet:copyDraftConflict|") + kIdA);
}

// A new sidecar, staged (as a copy's is), first clears what a killed writer of that
// sidecar left beside it.
TEST_F(SidecarRestoringTest, AStagedWriteClearsWhatADeadWriterOfItsSidecarLeft) {
  add_file(kIdB, "other.jpg");
  // The name is built from the sidecar's name, a process id and a number. The id belongs to a
  // process that has ended, which is what marks the file as left over and not as one still being
  // written.
  const fs::path left = media_ / ("other.quillet." + std::to_string(test::ended_process_id()) + ".5.tmp");
  test::write_text(left, "{");
  StagedSidecarWrite staged = ok(begin_write_and_apply_quillet_sidecar(ctx(), kIdB, sidecar_of(kIdA)));
  // The clearing is done by begin, before anything is published.
  EXPECT_FALSE(fs::exists(left));
  ok(publish_staged_sidecar(staged));
  EXPECT_TRUE(fs::exists(media_ / "other.quillet"));
}

TEST_F(SidecarRestoringTest, DefinitionsFromAFileNeverTouchBuiltInStatuses) {
  add_file(kIdA, "photo.jpg");
  const std::vector<models::StatusDefinition> before = ok(db::list_status_definitions(pool()));
  auto system = std::find_if(before.begin(), before.end(), [](const auto& d) { return d.is_system; });
  ASSERT_NE(system, before.end());

  models::QuilletSidecarDocument doc = sidecar_of(kIdA);
  // Both definitions carry a wrong flag: hijack uses a built-in's name but claims to be a user
  // status, and mine is new but claims to be built in. The restore therefore cannot go by the
  // document's is_system and has to look at the catalog's own statuses.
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
  // system points into the list loaded before the restore, so this compares the built-in's old and
  // new values field for field.
  EXPECT_EQ(*kept, *system);
  auto added = std::find_if(after.begin(), after.end(), [](const auto& d) { return d.name == "mine"; });
  ASSERT_NE(added, after.end());
  // The user status is added, but its claim to be built in is dropped.
  EXPECT_FALSE(added->is_system);

  // This call takes the document as it is and does not put the target's id in, so a foreign id is
  // an error here, where write-and-apply would accept it.
  Result<SidecarRestoreResult> other = restore_sidecar_onto_asset(ctx(), kIdA, sidecar_of(kIdB), std::nullopt);
  EXPECT_EQ(other.error(), "Quillet sidecar cannot be restored onto a different asset UUID");
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar::testing
