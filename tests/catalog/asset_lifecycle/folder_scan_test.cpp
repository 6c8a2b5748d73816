/*
 * Scans real folders into a real catalog and checks the counts a scan returns, the rows it stores
 * and the sidecars it writes. Many tests scan, change one thing on the disk or in the catalog, and
 * scan again, so the second result shows the effect of that change alone. Scans normally go
 * through the fixture's helpers; tests that need a list of roots or a special spelling of the
 * folder build the request themselves. All scans in a test share one catalog, so their order
 * matters.
 */
#include "catalog/asset_lifecycle/folder_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/asset_lifecycle/scan_test_support.h"
#include "db/repository/asset_test_support.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_identities.h"
#include "db/repository/assets/sidecar_state.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "lib/errors.h"
#include "catalog/asset_lifecycle/busy_folders.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::catalog::asset_lifecycle::testing {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;
using db::testing::rows_of;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

constexpr const char* kIdA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kIdB = "22222222-2222-4222-8222-222222222222";
constexpr const char* kIdC = "33333333-3333-4333-8333-333333333333";

class FolderScanTest : public ScanFixture {
 protected:
  // Goes through the models' own serializer, so the file is one a scan can read. Only the id and
  // title are set, which is all that the tests compare.
  void write_sidecar(const fs::path& path, const std::string& id, const std::string& title) {
    models::QuilletSidecarDocument doc;
    doc.asset.id = id;
    doc.metadata.title = title;
    test::write_text(path, models::serialize_quillet_sidecar_document(doc));
  }
  // Reads the committed metadata, not the drafts, so a title that exists only as a draft does not
  // show here.
  std::string committed_title(const std::string& id) { return ok(db::load_committed_metadata(pool(), id)).title; }
};

TEST_F(FolderScanTest, SidecarsBesideANewFileAreSortedAndCounted) {
  test::write_text(root_ / "a.JPG", "jpeg bytes");
  test::write_text(root_ / "a.quillet", "{}");
  test::write_text(root_ / "a.ims-props", R"({"assetId":"x"})");
  test::write_text(root_ / "a.xmp", "<x/>");
  test::write_text(root_ / "notes.txt", "notes");
  FolderIndexResult r = scan_ok(root_);
  // Every file walked is counted, the text file and the three sidecars included, but only a.JPG
  // becomes an asset. Its upper-case extension does not matter.
  EXPECT_EQ(r.scanned_files, 5u);
  EXPECT_EQ(r.indexed_files, 1u);
  EXPECT_EQ(r.changed_files, 1u);
  // The own sidecar speaks for the file even when it cannot be read, so the
  // ImStocker file is not read but recorded as superseded.
  EXPECT_EQ(r.ims_props_count, 0u);
  // The sidecar counts as found although "{}" cannot be used; the failure is reported apart from
  // the count, with the sidecar's path in front.
  EXPECT_EQ(r.quillet_sidecar_count, 1u);
  ASSERT_EQ(r.quillet_sidecar_errors.size(), 1u);
  EXPECT_EQ(r.quillet_sidecar_errors[0].rfind((root_ / "a.quillet").string() + ": ", 0), 0u)
      << r.quillet_sidecar_errors[0];
  ASSERT_EQ(r.assets.size(), 1u);
  const models::Asset& a = r.assets[0];
  // Neither sidecar supplied metadata, so the new asset is still listed for a metadata import.
  EXPECT_EQ(r.metadata_import_ids, std::vector<std::string>{a.id});
  EXPECT_TRUE(r.technical_probe_ids.empty());
  // The key is the full path without its extension, which is how a.JPG and its sidecars come
  // together.
  EXPECT_EQ(a.basename_key, (root_ / "a").string());
  EXPECT_EQ(a.ims_xmp_path, (root_ / "a.xmp").string());
  EXPECT_TRUE(ok(db::has_legacy_ims_import(pool(), a.id)));
  std::optional<models::Asset> stored = ok(db::load_asset(pool(), a.id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->root_folder, root_.string());
}

TEST_F(FolderScanTest, RenamedFileKeepsItsAssetAndGetsItsSidecar) {
  write_png(root_ / "m" / "x.png", 3, 2);
  FolderIndexResult first = scan_ok(root_);
  ASSERT_EQ(first.assets.size(), 1u);
  const std::string id = first.assets[0].id;
  EXPECT_EQ(first.assets[0].width, 3);
  EXPECT_EQ(first.assets[0].height, 2);

  // Nothing changed on disk: nothing is saved or reported as changed.
  FolderIndexResult again = scan_ok(root_);
  EXPECT_EQ(again.changed_files, 0u);
  EXPECT_EQ(again.renamed_files, 0u);
  ASSERT_EQ(again.assets.size(), 1u);
  EXPECT_EQ(again.assets[0].id, id);

  fs::rename(root_ / "m" / "x.png", root_ / "m" / "y.png");
  FolderIndexResult moved = scan_ok(root_);
  // The same content under a new name counts as one rename, not as a removal and a new file. That
  // is what keeps the id, and with it whatever the catalog holds for the asset.
  EXPECT_EQ(moved.renamed_files, 1u);
  EXPECT_EQ(moved.changed_files, 0u);
  EXPECT_EQ(moved.removed_files, 0u);
  ASSERT_EQ(moved.assets.size(), 1u);
  EXPECT_EQ(moved.assets[0].id, id);
  EXPECT_EQ(moved.assets[0].file_name, "y.png");
  EXPECT_FALSE(contains(moved.metadata_import_ids, id));
  EXPECT_TRUE(fs::is_regular_file(root_ / "m" / "y.quillet"));
  EXPECT_EQ(ok(db::find_asset_by_path(pool(), (root_ / "m" / "y.png").string())).value().id, id);
}

TEST_F(FolderScanTest, ProgressPhasesOfAShallowScan) {
  FolderIndexResult r = scan_ok(root_);  // no operation id: no event at all
  EXPECT_TRUE(events().empty());

  ASSERT_TRUE(scan(root_, false, "op-1").ok());
  std::vector<std::string> phases;
  for (const std::string& e : events()) {
    // A prefix test: each event must open with the operation's id and folder. The part before the
    // phase is then cut off, so the lists below stay short.
    EXPECT_EQ(e.rfind("catalog-scan-progress {\"operationId\":\"op-1\",\"rootFolder\":", 0), 0u) << e;
    phases.push_back(e.substr(e.find("\"phase\":")));
  }
  const std::string folder = root_.string();
  // An empty folder still passes through all four phases. Only indexing knows its total, here 0;
  // the others send null.
  EXPECT_EQ(phases, (std::vector<std::string>{
                        R"("phase":"discovering","completed":0,"total":null,"discoveredFiles":0,"currentFile":null})",
                        R"("phase":"indexing","completed":0,"total":0,"discoveredFiles":0,"currentFile":null})",
                        R"("phase":"saving","completed":0,"total":null,"discoveredFiles":0,"currentFile":null})",
                        R"("phase":"finalizing","completed":0,"total":null,"discoveredFiles":0,"currentFile":null})"}));

  // With files: the last indexed file is always reported, and the restore steps.
  events_.clear();
  write_png(root_ / "b.png", 1, 1);
  fs::create_directories(root_ / "sub");
  write_png(root_ / "sub" / "deep.png", 2, 2);  // not seen by a shallow scan
  ASSERT_TRUE(scan(root_, false, "op-2").ok());
  std::vector<std::string> seen = events();
  // The four phases plus at least one event for the indexed file. The number is a lower bound
  // because further events may come between them.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                         [](const std::string& e) {
                           return e.find(R"("phase":"indexing","completed":1,"total":1,"discoveredFiles":1,"currentFile":"b.png"})") !=
                                  std::string::npos;
                         }),
            seen.end());
  // Each scan marks its folder busy while it runs, and nothing may stay marked once it has
  // returned.
  EXPECT_TRUE(services().shared<BusyFolders>().keys().empty());
}

TEST_F(FolderScanTest, ProgressIsThrottledToEvery64Items) {
  // A clock that never moves: only the item counts release events.
  const auto frozen = std::chrono::system_clock::now();
  services().clock().set([frozen] { return frozen; });
  // 70 is one full step of 64 and a rest of 6, so indexing reports at 64 and then at 70 only
  // because the last item is always reported.
  for (int i = 0; i < 70; ++i) test::write_text(root_ / ("v" + std::to_string(i) + ".eps"), "eps " + std::to_string(i));
  ASSERT_TRUE(scan(root_, false, "op").ok());
  std::vector<std::string> counts;
  for (const std::string& e : events()) {
    const size_t phase = e.find("\"phase\":");
    // Keeps the text from the phase up to the discovered count, leaving out the file name, which
    // depends on the order of the walk.
    counts.push_back(e.substr(phase, e.find(",\"discoveredFiles\"") - phase));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{
                        R"("phase":"discovering","completed":0,"total":null)",
                        R"("phase":"discovering","completed":0,"total":null)",  // after 64 files walked
                        R"("phase":"indexing","completed":0,"total":70)",
                        R"("phase":"indexing","completed":64,"total":70)",
                        R"("phase":"indexing","completed":70,"total":70)",
                        R"("phase":"saving","completed":0,"total":null)",
                        R"("phase":"finalizing","completed":0,"total":null)"}));
}

TEST_F(FolderScanTest, MissingOrUnmountedFolderRemovesNothing) {
  Result<FolderIndexResult> missing = scan(root_ / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), coded_error(err::folderMissing, (root_ / "nope").string()));

  write_png(root_ / "p.png", 2, 1);
  ASSERT_EQ(scan_ok(root_).assets.size(), 1u);
  // The drive goes away: its mount point stays behind as an empty folder.
  fs::remove(root_ / "p.png");
  // The table lists the root as a mount point while nothing is mounted there. That is how the scan
  // tells a missing drive from a folder whose files were deleted.
  test::write_text(dir_ / "fstab", "UUID=1 " + root_.string() + " ext4 nofail 0 2\n");
  env_.mounts.fstab = dir_ / "fstab";
  Result<FolderIndexResult> unmounted = scan(root_);
  ASSERT_FALSE(unmounted.ok());
  EXPECT_EQ(unmounted.error(), coded_error(err::folderMissing, root_.string()));
  // The row of p.png survives although its file is not there; treating the empty folder as real
  // would have removed it.
  EXPECT_EQ(ok(db::list_assets_in_root(pool(), root_.string())).size(), 1u);
}

// A name that is not UTF-8, the file's own or a folder's above it, has no text the
// catalog could keep: such files are counted and nothing more, whatever their
// extension, while their valid neighbours are catalogued as usual.
TEST_F(FolderScanTest, FilesWhosePathIsNotUtf8AreCountedButNotCatalogued) {
  const fs::path odd = root_ / std::string("Fot\xf3s");
  write_png(root_ / std::string("caf\xe9.jpg"), 2, 1);
  write_png(root_ / std::string("caf\xe8.jpg"), 3, 1);  // differs only in the bad byte
  test::write_text(root_ / std::string("caf\xe9.quillet"), "{}");
  write_png(odd / "a.jpg", 4, 1);
  test::write_text(odd / "a.xmp", "<x/>");
  write_png(odd / "deeper" / "b.png", 5, 1);
  write_png(root_ / "caf\u00e9.jpg", 6, 1);  // the valid spelling
  write_png(root_ / "Fotos" / "a.jpg", 7, 1);
  // In byte order, where the capital "F" comes before "c", to match the sorted list and the query
  // below.
  const std::vector<std::string> valid = {(root_ / "Fotos" / "a.jpg").string(), (root_ / "caf\u00e9.jpg").string()};

  // The second pass runs over the rows the first one stored, so it also shows that a rescan
  // neither adds the bad names nor drops the good ones.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    FolderIndexResult r = scan_ok(root_);
    // Three bad names in the root, three files under the badly named folder, and the two valid
    // pictures.
    EXPECT_EQ(r.scanned_files, 8u);
    std::vector<std::string> found;
    for (const models::Asset& a : r.assets) {
      // One member each: the bad names must not join the valid file's group, as they could if
      // their bytes were replaced to make a key.
      EXPECT_EQ(a.files.size(), 1u) << a.full_path;
      found.push_back(a.full_path);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, valid);
    EXPECT_EQ(rows_of(db_, "SELECT full_path FROM assets ORDER BY full_path"), valid);
    EXPECT_EQ(rows_of(db_, "SELECT basename_key FROM assets ORDER BY basename_key"),
              (std::vector<std::string>{(root_ / "Fotos" / "a").string(), (root_ / "caf\u00e9").string()}));
    // at(0) would throw on an empty list, but the message is evaluated only when the check fails,
    // and then the list has an entry.
    EXPECT_TRUE(r.quillet_sidecar_errors.empty()) << r.quillet_sidecar_errors.at(0);
  }

  // The direct children only: the two bad names and the good one.
  EXPECT_EQ(scan_ok(root_, false).scanned_files, 4u);
  // A folder given by a path that is not UTF-8 is refused before anything is read.
  Result<FolderIndexResult> inside = scan(odd);
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error(), "quillet:pathNotUtf8|" + (root_ / "Fot\uFFFDs").string() + ": the path is not valid UTF-8");
  EXPECT_EQ(rows_of(db_, "SELECT full_path FROM assets ORDER BY full_path"), valid);
}

// A row such a file got before its name was refused goes with the next scan; the
// file stays where it is.
TEST_F(FolderScanTest, RowOfAFileWhosePathIsNotUtf8GoesWithTheNextScan) {
  const fs::path bad = root_ / std::string("caf\xe9.jpg");
  write_png(bad, 2, 1);
  write_png(root_ / "good.png", 3, 1);
  // Saved directly, because a scan would not create such a row.
  ASSERT_TRUE(db::save_asset(pool(), {db::testing::asset_at("old", root_.string(), bad.string())}).ok());
  FolderIndexResult r = scan_ok(root_);
  // The file still exists, but the scan does not take it as catalogued, so its row is treated like
  // that of a file that has gone.
  EXPECT_EQ(r.removed_files, 1u);
  EXPECT_EQ(rows_of(db_, "SELECT full_path FROM assets"), std::vector<std::string>{(root_ / "good.png").string()});
  EXPECT_TRUE(fs::exists(bad));
}

TEST_F(FolderScanTest, RemovalStaysInsideTheScannedScope) {
  write_png(root_ / "top.png", 1, 1);
  write_png(root_ / "a" / "mid.png", 1, 2);
  write_png(root_ / "a" / "b" / "low.png", 1, 3);
  ASSERT_EQ(scan_ok(root_).assets.size(), 3u);
  // All three files go at once, so each scan below could remove more than it should; only its
  // scope holds it back.
  for (const char* name : {"top.png", "a/mid.png", "a/b/low.png"}) fs::remove(root_ / name);

  // Without subfolders, only a/mid.png is in scope. The rows of top.png and a/b/low.png stay,
  // though their files are gone.
  FolderIndexResult shallow = scan_ok(root_ / "a", false);
  EXPECT_EQ(shallow.removed_files, 1u);
  EXPECT_EQ(ok(db::list_assets_in_root(pool(), root_.string())).size(), 2u);
  // With subfolders, a/b/low.png is in scope as well. The row of top.png lies outside "a" and is
  // the one left.
  FolderIndexResult subtree = scan_ok(root_ / "a", true);
  EXPECT_EQ(subtree.removed_files, 1u);
  EXPECT_EQ(ok(db::list_assets_in_root(pool(), root_.string())).size(), 1u);
}

TEST_F(FolderScanTest, CopyOfACataloguedPhotoTakesItsSidecarUnderANewId) {
  write_png(root_ / "photo.png", 4, 4);
  const std::string source = scan_ok(root_).assets.at(0).id;
  sidecars::quillet_sidecar::SidecarContext ctx = sidecars::quillet_sidecar::sidecar_context(services());
  // Writes photo.quillet before the copy is made, so the scan has a sidecar of the source to take
  // over.
  ASSERT_TRUE(sidecars::quillet_sidecar::publish_and_record_quillet_sidecar(ctx, source).ok());

  fs::copy_file(root_ / "photo.png", root_ / "copy.png");
  FolderIndexResult r = scan_ok(root_);
  EXPECT_TRUE(r.quillet_sidecar_errors.empty()) << r.quillet_sidecar_errors.at(0);
  ASSERT_EQ(r.assets.size(), 2u);
  // The copy comes first in the result; the check on its name below guards that assumption.
  const models::Asset& copy = r.assets[0];
  ASSERT_EQ(copy.file_name, "copy.png");
  EXPECT_NE(copy.id, source);
  // Its metadata came with the source's sidecar, so no import from the file is asked for.
  EXPECT_FALSE(contains(r.metadata_import_ids, copy.id));
  Result<models::QuilletSidecarDocument> written = sidecars::quillet_sidecar::load_quillet_sidecar_document(root_ / "copy.quillet");
  ASSERT_TRUE(written.ok()) << written.error();
  // The new sidecar must carry the copy's own id. With the source's id, two files would claim one
  // asset.
  EXPECT_EQ(written->asset.id, copy.id);
}

TEST_F(FolderScanTest, SurvivingMemberOfACompoundAssetKeepsItsIdentity) {
  test::write_text(root_ / "a.eps", "eps bytes");
  write_png(root_ / "a.png", 2, 2);
  test::write_text(root_ / "a.jpg", "jpg bytes");
  FolderIndexResult first = scan_ok(root_);
  ASSERT_EQ(first.assets.size(), 1u);
  // The three files share the stem "a" and form one asset, led by the eps, whose path the asset
  // shows.
  EXPECT_EQ(first.assets[0].files.size(), 3u);
  const std::string identity = first.assets[0].id;
  EXPECT_EQ(first.assets[0].full_path, (root_ / "a.eps").string());
  // A member has a row and an id of its own besides the group's, and the jpg's must not change
  // when another member takes the lead.
  const std::string jpg_id = ok(db::find_asset_by_path(pool(), (root_ / "a.jpg").string())).value().id;

  fs::remove(root_ / "a.eps");
  FolderIndexResult after = scan_ok(root_);
  EXPECT_EQ(after.removed_files, 1u);
  ASSERT_EQ(after.assets.size(), 1u);
  // The png (720) outranks the jpg (690) and takes over the group's id.
  EXPECT_EQ(after.assets[0].id, identity);
  EXPECT_EQ(after.assets[0].full_path, (root_ / "a.png").string());
  EXPECT_EQ(ok(db::find_asset_by_path(pool(), (root_ / "a.png").string())).value().id, identity);
  EXPECT_EQ(ok(db::find_asset_by_path(pool(), (root_ / "a.jpg").string())).value().id, jpg_id);
  // The stored identity is filed under the stem and not under a file, so it outlives the eps that
  // first carried it.
  EXPECT_EQ(ok(db::list_root_logical_identities(pool(), root_.string())).at((root_ / "a").string()), identity);
}

TEST_F(FolderScanTest, FileOfADeeperRootIsLeftToThatRoot) {
  write_png(root_ / "inner" / "i.png", 5, 1);
  // Scanned as a root of its own first, so that i.png has a row belonging to the inner root before
  // the outer scan meets it.
  ScanRequest inner{(root_ / "inner").string(), (root_ / "inner").string(), true, {}, std::nullopt};
  ASSERT_TRUE(scan_catalog_folder(services(), inner, env_).ok());

  // The list names both roots. The file lies under each of them and goes to the deeper one, so
  // this scan counts it as foreign and reports no asset.
  ScanRequest outer{root_.string(), root_.string(), true, {root_.string(), (root_ / "inner").string()}, std::nullopt};
  Result<FolderIndexResult> r = scan_catalog_folder(services(), outer, env_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->foreign_root_files, 1u);
  EXPECT_TRUE(r->assets.empty());
  const std::string path = (root_ / "inner" / "i.png").string();
  // The row must still name the inner root; the outer scan may not take it over in passing.
  EXPECT_EQ(ok(db::find_asset_by_path(pool(), path)).value().root_folder, (root_ / "inner").string());

  // Without the deeper root in view this root holds the file, and stores it so.
  FolderIndexResult taken = scan_ok(root_);
  EXPECT_EQ(taken.foreign_root_files, 0u);
  ASSERT_EQ(taken.assets.size(), 1u);
  EXPECT_EQ(ok(db::find_asset_by_path(pool(), path)).value().root_folder, root_.string());
}

TEST_F(FolderScanTest, SidecarsOfNewFilesAreRestoredOrImported) {
  write_png(root_ / "p" / "p.png", 1, 4);
  // The file is new to the catalog, so it takes the id its sidecar names instead of a generated
  // one.
  write_sidecar(root_ / "p" / "p.quillet", kIdA, "From sidecar");
  write_png(root_ / "q" / "q.png", 1, 5);
  test::write_text(root_ / "q" / "q.ims-props",
                   std::string(R"({"assetId":")") + kIdB + R"(:acc","props":{"":{"title":"From ImStocker"}}})");
  FolderIndexResult r = scan_ok(root_);
  EXPECT_TRUE(r.quillet_sidecar_errors.empty()) << r.quillet_sidecar_errors.at(0);
  EXPECT_TRUE(r.ims_props_errors.empty()) << r.ims_props_errors.at(0);
  EXPECT_EQ(r.quillet_sidecar_imported_count, 1u);
  EXPECT_EQ(r.ims_props_count, 1u);
  EXPECT_EQ(r.ims_props_imported_count, 1u);
  EXPECT_EQ(r.detected_imstocker_account_id, "acc");
  EXPECT_EQ(r.detected_imstocker_account_count, 1u);
  EXPECT_TRUE(r.metadata_import_ids.empty());  // both took their metadata from a sidecar
  EXPECT_EQ(ok(db::find_asset_by_path(pool(), (root_ / "p" / "p.png").string())).value().id, kIdA);
  EXPECT_EQ(ok(db::find_asset_by_path(pool(), (root_ / "q" / "q.png").string())).value().id, kIdB);
  EXPECT_EQ(committed_title(kIdA), "From sidecar");
  EXPECT_EQ(committed_title(kIdB), "From ImStocker");
  // The import also writes the asset's own sidecar, though only the ImStocker file was there
  // before.
  EXPECT_TRUE(fs::is_regular_file(root_ / "q" / "q.quillet"));

  // An unchanged rescan restores nothing again.
  FolderIndexResult again = scan_ok(root_);
  EXPECT_EQ(again.quillet_sidecar_imported_count, 0u);
  EXPECT_EQ(again.ims_props_count, 0u);
}

TEST_F(FolderScanTest, OneSidecarIdNeverGoesToTwoNewFiles) {
  write_png(root_ / "x" / "x.png", 2, 3);
  write_sidecar(root_ / "x" / "x.quillet", kIdC, "X");
  write_png(root_ / "y" / "y.png", 3, 3);  // other bytes: not a copy of x
  write_sidecar(root_ / "y" / "y.quillet", kIdC, "Y");
  FolderIndexResult r = scan_ok(root_);
  // Both files are catalogued; the clash over the id costs neither of them its row.
  ASSERT_EQ(r.assets.size(), 2u);
  EXPECT_NE(r.assets[0].id, r.assets[1].id);
  // Either file may win the id, so the test asks only that one of them has it.
  EXPECT_TRUE(r.assets[0].id == kIdC || r.assets[1].id == kIdC);
  // The loser gets a generated id and a single message naming the id that was taken, so the change
  // is not silent.
  ASSERT_EQ(r.quillet_sidecar_errors.size(), 1u);
  EXPECT_NE(r.quillet_sidecar_errors[0].find(std::string(".quillet UUID ") + kIdC + " is already in use; generated "),
            std::string::npos)
      << r.quillet_sidecar_errors[0];
}

TEST_F(FolderScanTest, ChangedSidecarOverDraftsIsReportedAndNotApplied) {
  write_png(root_ / "d.png", 6, 1);
  write_sidecar(root_ / "d.quillet", kIdA, "One");
  // The first scan restores "One" and records the sidecar's state, which later scans compare with
  // the file.
  ASSERT_EQ(scan_ok(root_).quillet_sidecar_imported_count, 1u);
  const db::SidecarState before = ok(db::load_sidecar_state(pool(), kIdA)).value();
  ASSERT_TRUE(ok(db::store_metadata_draft(pool(), {kIdA, "Draft", "", {}})));
  write_sidecar(root_ / "d.quillet", kIdA, "Two");
  // The second pass must report the conflict again. Had the first one recorded the new sidecar as
  // seen, the message would appear once and the change would then be lost from view.
  for (int scan_number = 0; scan_number < 2; ++scan_number) {
    FolderIndexResult r = scan_ok(root_);
    ASSERT_EQ(r.quillet_sidecar_errors.size(), 1u);
    EXPECT_EQ(r.quillet_sidecar_errors[0],
              (root_ / "d.quillet").string() +
                  ": native sidecar changed while local metadata drafts exist; use explicit Restore or "
                  "discard/save the drafts first");
    EXPECT_EQ(r.quillet_sidecar_imported_count, 0u);
  }
  EXPECT_EQ(committed_title(kIdA), "One");
  // The recorded state is still that of "One", so the changed file stays pending until the drafts
  // are dealt with.
  EXPECT_EQ(ok(db::load_sidecar_state(pool(), kIdA)).value(), before);
}

// A rescan tells an unchanged file by the instant its catalogued text names,
// whatever the spelling, and a changed one by a single nanosecond; near 1970 and
// far from it alike.
TEST_F(FolderScanTest, UnchangedFileIsKnownByTheInstantOfItsCataloguedTime) {
  // Sets the time in whole seconds and nanoseconds, the precision this test depends on. Seconds
  // before 1970 are negative.
  auto set_mtime = [](const fs::path& p, std::int64_t seconds, long nanos) {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct Time {
    std::int64_t seconds;
    long nanos;
  };
  // 2023, 1960, and either side of 2^33 seconds (the year 2242).
  const std::vector<Time> times = {{1700000000, 123456789}, {-315619200, 987654321}, {8589934591, 5},
                                   {8589934592, 5}};
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Each picture has a different height, so no two files have the same bytes and none can pass
    // for a copy of another.
    write_png(root_ / ("t" + std::to_string(i) + ".png"), 2, 1 + static_cast<std::uint32_t>(i));
    set_mtime(root_ / ("t" + std::to_string(i) + ".png"), times[i].seconds, times[i].nanos);
  }
  ASSERT_EQ(scan_ok(root_).changed_files, times.size());
  EXPECT_EQ(scan_ok(root_).changed_files, 0u);
  for (std::size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    // One nanosecond later than before. The first scan must notice it, and the second must find
    // the new time already stored.
    set_mtime(root_ / ("t" + std::to_string(i) + ".png"), times[i].seconds, times[i].nanos + 1);
    EXPECT_EQ(scan_ok(root_).changed_files, 1u);
    EXPECT_EQ(scan_ok(root_).changed_files, 0u);
  }

  const std::string path = (root_ / "t0.png").string();
  // Puts the first file back to its original time and stores it, so each text below is compared
  // with a known instant.
  set_mtime(path, 1700000000, 123456789);
  scan_ok(root_);
  // The first four name the file's instant: 23:13:20 at +01:00 is 22:13:20 UTC, and a tenth digit
  // of 0 adds nothing. The others are one nanosecond early, without the fraction, and not a time
  // at all, which counts as changed.
  const std::vector<std::pair<std::string, bool>> texts = {  // catalogued text, changed
      {"2023-11-14T22:13:20.123456789Z", false},
      {"2023-11-14T22:13:20.123456789+00:00", false},
      {"2023-11-14T23:13:20.123456789+01:00", false},
      {"2023-11-14t22:13:20.1234567890z", false},
      {"2023-11-14T22:13:20.123456788Z", true},
      {"2023-11-14T22:13:20Z", true},
      {"yesterday", true}};
  for (const auto& [text, changed] : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(db_.execute("UPDATE assets SET modified_at_utc = ?1 WHERE full_path = ?2", text, path).ok());
    EXPECT_EQ(scan_ok(root_).changed_files, changed ? 1u : 0u);
    // A changed row is saved again with the scan's own spelling of the time. An unchanged one
    // keeps the text put in above, which shows that the scan did not rewrite it.
    EXPECT_EQ(rows_of(db_, "SELECT modified_at_utc FROM assets WHERE filename = 't0.png'"),
              std::vector<std::string>{changed ? "2023-11-14T22:13:20.123456789Z" : text});
  }
}

// Each record's folder and name are those the path type reads from its full path,
// however the scanned folder is spelled.
TEST_F(FolderScanTest, RecordsTakeFolderAndNameFromTheirPathsAsSpelled) {
  for (const char* spelling : {"", "/", "//", "/./", "/.//"}) {
    SCOPED_TRACE(spelling);
    // The five spellings have lengths 0 to 4, so each gets a folder of its own, r0 to r4, and no
    // scan meets the files of another.
    const fs::path root = root_ / ("r" + std::to_string(std::string_view(spelling).size()));
    write_png(root / "top.png", 1, 1);
    write_png(root / "sub" / "low.png", 1, 2);
    write_png(root / "sub" / "deeper" / "lowest.png", 1, 3);
    const std::string text = root.string() + spelling;
    ScanRequest request{text, text, true, {}, std::nullopt};
    Result<FolderIndexResult> r = scan_catalog_folder(services(), request, env_);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->assets.size(), 3u);
    // Folder and name are compared with what the path type makes of the full path, so the test
    // does not fix by hand how repeated slashes come out.
    for (const models::Asset& a : r->assets) {
      EXPECT_EQ(a.parent_folder, fs::path(a.full_path).parent_path().string()) << a.full_path;
      EXPECT_EQ(a.file_name, fs::path(a.full_path).filename().string()) << a.full_path;
      // The spelling is kept as given: for "/./" each path begins with the folder r3 followed by
      // "/./".
      EXPECT_EQ(a.full_path.rfind(text, 0), 0u) << a.full_path;
      EXPECT_EQ(ok(db::find_asset_by_path(pool(), a.full_path)).value().parent_folder, a.parent_folder);
    }
  }
}

// An unchanged rescan writes no identity, yet still drops a stored identity whose
// key no record of the root holds, as every scan does.
TEST_F(FolderScanTest, UnchangedRescanKeepsIdentitiesAndDropsOnesWithoutMembers) {
  test::write_text(root_ / "a.eps", "eps bytes");
  write_png(root_ / "a.png", 2, 2);
  write_png(root_ / "b.png", 3, 2);
  scan_ok(root_);
  // The time of the last update is read too, so a row written again with the same key and id would
  // still show up as a difference.
  const std::string query = "SELECT basename_key, asset_id, updated_at_utc FROM logical_asset_identities WHERE "
                            "root_folder = '" + root_.string() + "' ORDER BY 1";
  const std::vector<std::string> identities = rows_of(db_, query);
  // One identity for the stem "a", shared by the eps and the png, and one for "b".
  ASSERT_EQ(identities.size(), 2u);
  // An hour ahead, so an identity written by the next scan could not get the same time by chance.
  services().clock().set([] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
  EXPECT_EQ(scan_ok(root_).changed_files, 0u);
  EXPECT_EQ(rows_of(db_, query), identities);

  // No file has the stem "ghost". The first row belongs to the scanned root and must go; the
  // second names the root with a trailing slash, which counts as another root.
  ASSERT_TRUE(db::upsert_logical_identity(pool(), root_.string(), (root_ / "ghost").string(), kIdA, "t").ok());
  ASSERT_TRUE(db::upsert_logical_identity(pool(), root_.string() + "/", (root_ / "ghost").string(), kIdA, "t").ok());
  FolderIndexResult again = scan_ok(root_);
  EXPECT_EQ(again.changed_files, 0u);
  EXPECT_EQ(rows_of(db_, query), identities);
  // The two real identities and the ghost under the other spelling: a scan clears only identities
  // stored under exactly its own root.
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM logical_asset_identities"), 3);  // another root's stays
}

}  // namespace
}  // namespace quillet::catalog::asset_lifecycle::testing
