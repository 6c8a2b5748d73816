/*
 * Writes the values of .quillet sidecars back into existing .ims-props files, and deletes
 * .ims-props files by folder or across the recent folders. The export tests plant an .ims-props
 * file, store a sidecar where one is needed, merge, and parse the file again to see which parts
 * were replaced and which survived. The deletion tests build small trees and check both the count
 * and the files left standing.
 */
#include "sidecars/quillet_sidecar/ims_export.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/repository/assets/asset_rows.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"
#include "settings/settings_store.h"

namespace quillet::sidecars::quillet_sidecar::testing {
namespace {

namespace fs = std::filesystem;

class ImsExportTest : public SidecarFixture {
 protected:
  // Parses the file from disk, so the checks see what the export really wrote.
  json::Value read_json(const fs::path& path) { return json::parse_json_value(test::read_text(path)).value(); }
};

TEST_F(ImsExportTest, RefusesFilesWithoutIdentityAndNeverCreatesOne) {
  add_file(kIdA, "noid.jpg");
  add_file(kIdB, "none.jpg");
  add_file(kIdC, "typed.jpg");
  // No assetId, a blank one and a numeric one all count as having no identity.
  const std::string bad_files[] = {R"({"props":{"":{"title":"x"}}})", R"({"assetId":"  "})", R"({"assetId":5})"};
  // This file has an identity, so it is the switchedType alone that gets it refused.
  const std::string typed = R"({"assetId":"i:acc","switchedType":"photo"})";
  test::write_text(media_ / "typed.ims-props", typed);
  // Only noid.ims-props changes between passes; the other two assets must give the same outcome
  // every time.
  for (const std::string& bytes : bad_files) {
    test::write_text(media_ / "noid.ims-props", bytes);
    SidecarBatchResult r = merge_ims_props(ctx(), {kIdA, kIdB, kIdC});
    ASSERT_EQ(r.failures.size(), 2u) << bytes;
    EXPECT_EQ(r.failures[0].error, "Existing .ims-props has no valid assetId; refusing to invent one");
    EXPECT_EQ(r.failures[0].file_name, "noid.jpg");
    EXPECT_EQ(r.failures[1].error, "quillet:imsPropsTypeUnsupported");
    // An asset with no .ims-props file is skipped, and the merge does not create one for it.
    EXPECT_EQ(r.skipped_asset_ids, (std::vector<std::string>{kIdB}));
    EXPECT_EQ(test::read_text(media_ / "noid.ims-props"), bytes);
  }
  EXPECT_EQ(test::read_text(media_ / "typed.ims-props"), typed);
  EXPECT_FALSE(fs::exists(media_ / "none.ims-props"));
}

TEST_F(ImsExportTest, WritesTheSidecarValuesAndKeepsWhatIsNotOwned) {
  models::Asset release = add_file(kIdB, "release.jpg");
  release.imstocker_asset_id = "rel-ims:acc";
  // Saved again with its id, because the release mapping looks that id up in the catalogue.
  ok(db::save_asset(pool(), {release}));
  const models::Asset photo = add_file(kIdA, "photo.jpg");
  test::write_text(media_ / "photo.ims-props",
                   R"({"assetId":"ims-1: acc ","switchedType":null,"extra":{"keep":1},
                      "props":{"":{"title":"old"},"unknownset":{"title":"keep me"}},
                      "markers":[{"name":"upload","subject":"s","updatedAt":"u","data":1},{"name":"gone"}]})");
  models::QuilletSidecarDocument doc;
  doc.asset.id = kIdA;
  doc.asset.release_asset = true;
  doc.metadata = {"New title", "", {"a", "b"}};
  doc.common.emplace();
  // One release is catalogued and carries an id of its own; kIdC was never added, so it has none
  // to map to.
  doc.common->releases = {json::parse_json_value(std::string(R"({"assetId":")") + kIdB + "\"}").value(),
                          json::parse_json_value(std::string(R"({"assetId":")") + kIdC + "\"}").value()};
  doc.markers.push_back({"upload", "s", "2026-01-01T00:00:00Z", json::Value(2), std::nullopt});
  // The new title, releases and marker exist only in this sidecar, so it must be written before
  // the merge.
  ok(write_quillet_sidecar_file(ctx(), photo, doc));

  SidecarBatchResult r = merge_ims_props(ctx(), {kIdA});
  EXPECT_EQ(r.succeeded_asset_ids, (std::vector<std::string>{kIdA}));
  const json::Value root = read_json(media_ / "photo.ims-props");
  // The identity is kept byte for byte, inner spaces and all, although the account taken from it
  // is the trimmed "acc".
  EXPECT_EQ(root.find("assetId")->as_string(), "ims-1: acc ");
  // The release flag in the sidecar turns the file's null into "release".
  EXPECT_EQ(root.find("switchedType")->as_string(), "release");
  EXPECT_EQ(json::write_compact(*root.find("extra")), R"({"keep":1})");
  const json::Value& general = *root.find("props")->find("");
  EXPECT_EQ(general.find("title")->as_string(), "New title");
  // The first release becomes the stored rel-ims:acc. The second falls back to its catalogue id
  // with the account appended, kIdC:acc.
  EXPECT_EQ(json::write_compact(*general.find("releases")),
            std::string(R"([{"assetId":"rel-ims:acc"},{"assetId":")") + kIdC + R"(:acc"}])");
  EXPECT_EQ(json::write_compact(*root.find("props")->find("unknownset")), R"({"title":"keep me"})");
  // The sidecar has no marker called "gone", so the file's is dropped.
  ASSERT_EQ(root.find("markers")->as_array().size(), 1u);
  const json::Value& marker = root.find("markers")->as_array()[0];
  // The surviving marker is updated in place: data goes from 1 to 2 and "at" is added, while
  // updatedAt, which the sidecar does not supply, stays "u".
  EXPECT_EQ(marker.find("updatedAt")->as_string(), "u");
  EXPECT_EQ(marker.find("data")->as_u64(), 2u);
  EXPECT_EQ(marker.find("at")->as_string(), "2026-01-01T00:00:00Z");
  EXPECT_TRUE(root.find("updatedAt")->is_string());
}

TEST_F(ImsExportTest, ReleaseIdsWithoutAccountStayCatalogIds) {
  models::CommonMetadata common;
  common.releases = {json::parse_json_value(std::string(R"({"assetId":")") + kIdA + "\"}").value(),
                     json::parse_json_value(R"({"assetId":"not-a-uuid"})").value(), json::Value(3),
                     json::parse_json_value("{}").value()};
  // With an empty account there is no suffix to add, so an uncatalogued id, a non-UUID, a bare
  // number and an empty object all come back unchanged.
  const models::CommonMetadata mapped = ok(map_release_asset_ids(pool(), common, ""));
  EXPECT_EQ(mapped.releases, common.releases);
}

TEST_F(ImsExportTest, FolderDeletionTakesOnlyDirectImsPropsFiles) {
  const fs::path folder = dir_ / "work";
  for (const char* name : {"a.IMS-PROPS", "a.ims-props.bak", "sub/b.ims-props", "keep.jpg"})
    test::write_text(folder / name, "x");
  // The extension matches in any case, but it must be the last one, and subfolders are not
  // entered. Of the four files only a.IMS-PROPS qualifies.
  SidecarDeleteResult r = delete_ims_props_in_folder(folder, false);
  EXPECT_EQ(r.deleted_count, 1u);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_FALSE(fs::exists(folder / "a.IMS-PROPS"));
  EXPECT_TRUE(fs::exists(folder / "a.ims-props.bak"));
  EXPECT_TRUE(fs::exists(folder / "sub/b.ims-props"));

  // A path that is not a folder is reported as text in the failures, with a count of zero.
  r = delete_ims_props_in_folder(folder / "keep.jpg", false);
  EXPECT_EQ(r.deleted_count, 0u);
  EXPECT_EQ(r.failures, (std::vector<std::string>{(folder / "keep.jpg").string() + ": folder not found"}));
  EXPECT_EQ(json::to_json(r), R"({"deletedCount":0,"failures":[")" + (folder / "keep.jpg").string() +
                                  R"(: folder not found"]})");
}

TEST_F(ImsExportTest, WholeTreeDeletionSparesBackupFolders) {
  const fs::path root = dir_ / "tree";
  // This backup folder is itself listed as a recent folder, whereas the one under the tree is met
  // on the way down and is spelled with capitals.
  const fs::path backup_root = dir_ / ".quillet-backup";
  for (const char* name : {"x.ims-props", "deep/er/y.ims-props", ".Quillet-Backup/z.ims-props"})
    test::write_text(root / name, "x");
  test::write_text(backup_root / "w.ims-props", "x");
  fs::create_directories(dir_ / "settings-root");
  SettingsStore settings(dir_ / "settings-root", ProgramEnvironment{}, unseamed_file_io());
  // The recent folders are the roots that the whole-tree deletion walks.
  ok(settings.update([&](AppSettings& s) {
    s.recent_folders = {root.string(), backup_root.string()};
    return ok_status();
  }));
  SidecarDeleteResult r = ok(delete_all_ims_props(settings));
  // x and deep/er/y are the two; both backup folders are passed over, whether as a root or within
  // one.
  EXPECT_EQ(r.deleted_count, 2u);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_TRUE(fs::exists(root / ".Quillet-Backup/z.ims-props"));
  EXPECT_TRUE(fs::exists(backup_root / "w.ims-props"));
  // Named directly, the backup folder's own files go.
  EXPECT_EQ(delete_ims_props_in_folder(backup_root, false).deleted_count, 1u);
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar::testing
