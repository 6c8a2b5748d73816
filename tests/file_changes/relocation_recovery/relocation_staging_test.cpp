// The file-name rule, the planning of an asset's moves and the two-phase move,
// against real files in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/path_keys.h"
#include "models/catalog/asset.h"
#include "file_changes/relocation_recovery/relocation_staging.h"
#include "support/temp_dir.h"

namespace quillet::file_changes::relocation_recovery {
namespace {

namespace fs = std::filesystem;
using quillet::test::TempDir;

// Writes small real files under a temporary folder, lets plan_asset_relocation work out the moves
// of an asset that asset_of describes, and compares the moves or the exact error text. A plan that
// passes can go on to stage_relocation_moves, which renames on disk. The later stage tests skip
// the planner and build a RelocationPlan by hand, so that a source can be missing or a destination
// taken when the move begins. They then read the folder back to see what was restored and what was
// left.
void write_test_file(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

std::string read_test_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

models::Asset asset_of(const fs::path& root, const fs::path& file) {
  models::Asset a;
  a.id = "a1";
  a.root_folder = root.string();
  a.full_path = file.string();
  a.file_name = file.filename().string();
  a.parent_folder = file.parent_path().string();
  a.basename_key = basename_key_of_path(file);
  return a;
}

TEST(FileNameRule, AcceptsAndRefusesByCode) {
  // These sit just outside the reserved device names: com0 and lpt10 pass while com7 and Lpt1 are
  // refused below. The whole part before the first dot has to match, so conx.txt passes, and so
  // does .con, where that part is empty.
  for (const char* name : {"report 2", "élan", "com0.jpg", "lpt10", "conx.txt", ".con"})
    EXPECT_TRUE(validate_file_name(name).ok()) << name;
  struct Case {
    std::string name;
    std::string error;
  };
  // The rows fall into three groups by error code. Outer spaces and the dot names count as empty,
  // while a trailing dot after other text is invalid. Reserved names match in either letter case
  // and up to the first dot, so Lpt1.tar.gz is refused for its Lpt1. The bytes C2 85 are the
  // control character U+0085 in UTF-8; the literal is split there because the b would otherwise be
  // read as another hex digit.
  for (const Case& c : std::vector<Case>{{"", "quillet:filenameEmpty"},
                                         {" a", "quillet:filenameEmpty"},
                                         {"a ", "quillet:filenameEmpty"},
                                         {".", "quillet:filenameEmpty"},
                                         {"..", "quillet:filenameEmpty"},
                                         {"report.", "quillet:filenameInvalid"},
                                         {"re:port", "quillet:filenameInvalid"},
                                         {"a\tb", "quillet:filenameInvalid"},
                                         {"a\\b", "quillet:filenameInvalid"},
                                         {"a\xC2\x85" "b", "quillet:filenameInvalid"},
                                         {"AUX", "quillet:filenameReserved"},
                                         {"aux.txt", "quillet:filenameReserved"},
                                         {"com7.jpg", "quillet:filenameReserved"},
                                         {"Lpt1.tar.gz", "quillet:filenameReserved"}}) {
    Status s = validate_file_name(c.name);
    // Stops here if the name was accepted, before an error is read from a status that has none.
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
  }
}

class PlanTest : public ::testing::Test {
 protected:
  // One level below the temporary folder, so that a test can also put files beside the root and
  // still have them cleaned up.
  fs::path root() const { return dir_ / "root"; }
  TempDir dir_;
  RealFileIo io_;
};

TEST_F(PlanTest, InPlaceHasNoMoveAndLetterCaseIsAMove) {
  fs::path photo = root() / "Photo.jpg";
  write_test_file(photo);
  // asset_of records no sidecar, so the planner has to find this one on disk by the stem it shares
  // with the picture.
  write_test_file(root() / "Photo.quillet");
  auto same = plan_asset_relocation(asset_of(root(), photo), root(), "Photo");
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_TRUE(same->moves.empty());
  EXPECT_EQ(same->transaction_id.size(), 36u);
  // A plan without moves is still a valid one: it has a transaction id, and staging it succeeds.
  EXPECT_TRUE(stage_relocation_moves(io_, *same).ok());

  // The paths differ only in the case of one letter, which is enough for both the picture and its
  // sidecar to be renamed.
  auto lower = plan_asset_relocation(asset_of(root(), photo), root(), "photo");
  ASSERT_TRUE(lower.ok()) << lower.error();
  ASSERT_EQ(lower->moves.size(), 2u);
  EXPECT_EQ(lower->moves[1].source, root() / "Photo.quillet");
  EXPECT_EQ(lower->moves[1].destination, root() / "photo.quillet");
  ASSERT_TRUE(stage_relocation_moves(io_, *lower).ok());
  EXPECT_TRUE(fs::exists(root() / "photo.jpg"));
  EXPECT_TRUE(fs::exists(root() / "photo.quillet"));
  // This holds only where the file system tells letter case apart; elsewhere photo.jpg would
  // answer to the old name too.
  EXPECT_FALSE(fs::exists(root() / "Photo.jpg"));
}

TEST_F(PlanTest, Refusals) {
  fs::path photo = root() / "a.jpg";
  write_test_file(photo);
  write_test_file(root() / "taken.jpg");
  write_test_file(dir_ / "rootother" / "x.jpg");
  // The new name comes without an extension and the picture keeps its own, so "taken" leads to
  // taken.jpg, which exists.
  auto taken = plan_asset_relocation(asset_of(root(), photo), root(), "taken");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "quillet:relocationDestinationExists|" + (root() / "taken.jpg").string());

  auto bad_name = plan_asset_relocation(asset_of(root(), photo), root(), " b");
  EXPECT_EQ(bad_name.error(), "quillet:filenameEmpty");
  auto not_folder = plan_asset_relocation(asset_of(root(), photo), photo, "b");
  EXPECT_EQ(not_folder.error(), "quillet:relocationDestinationNotFolder|" + photo.string());
  // The empty path leaves two spaces in the message. Only its start is compared, which leaves the
  // reason after the colon open.
  auto no_folder = plan_asset_relocation(asset_of(root(), photo), "", "b");
  EXPECT_TRUE(no_folder.error().starts_with("Destination folder  is unavailable: ")) << no_folder.error();
  // A sibling folder whose name begins like the root is not inside it.
  auto outside = plan_asset_relocation(asset_of(root(), dir_ / "rootother" / "x.jpg"), root(), "b");
  EXPECT_EQ(outside.error(), "Owned file is outside the catalog root: " + (dir_ / "rootother" / "x.jpg").string());
  write_test_file(root() / "noext");
  auto no_ext = plan_asset_relocation(asset_of(root(), root() / "noext"), root(), "b");
  EXPECT_EQ(no_ext.error(), "Owned file has no extension: " + (root() / "noext").string());
  // A recorded props file next to the derived one: both would become b.ims-props.
  write_test_file(root() / "a.ims-props");
  write_test_file(root() / "a.jpg.ims-props");
  models::Asset with_props = asset_of(root(), photo);
  // The recorded path is a second way for a file to belong to the asset, beside the a.ims-props
  // found through the stem.
  with_props.ims_props_path = (root() / "a.jpg.ims-props").string();
  auto twice = plan_asset_relocation(with_props, root(), "b");
  EXPECT_EQ(twice.error(), "Multiple owned files would use the same destination: " + (root() / "b.ims-props").string());
}

// The new paths become catalog text and journal entries: a source or destination
// that is not UTF-8 is refused, whichever end holds the bad bytes.
TEST_F(PlanTest, PathsThatAreNotUtf8AreRefused) {
  // A lone F3 or E9 byte opens a longer UTF-8 sequence that the next character does not continue.
  // The expected messages show each such byte as one U+FFFD.
  const fs::path odd = root() / std::string("Fot\xf3s");
  const fs::path in_odd = odd / "a.jpg", bad_name = root() / std::string("caf\xe9.jpg"), good = root() / "b.jpg";
  for (const fs::path& p : {in_odd, bad_name, good}) write_test_file(p);
  struct Case {
    fs::path file, folder;
    std::string shown;
  };
  // In the first row both ends are bad and the source is the one reported. The next two have a bad
  // source only, in the folder and then in the file name. The last has a good source, so the
  // message names the destination, c.jpg.
  for (const Case& c : std::vector<Case>{{in_odd, odd, (root() / "Fot\uFFFDs" / "a.jpg").string()},
                                         {in_odd, root(), (root() / "Fot\uFFFDs" / "a.jpg").string()},
                                         {bad_name, root(), (root() / "caf\uFFFD.jpg").string()},
                                         {good, odd, (root() / "Fot\uFFFDs" / "c.jpg").string()}}) {
    auto plan = plan_asset_relocation(asset_of(root(), c.file), c.folder, "c");
    ASSERT_FALSE(plan.ok()) << c.shown;
    EXPECT_EQ(plan.error(), "quillet:pathNotUtf8|" + c.shown + ": the path is not valid UTF-8");
  }
  for (const fs::path& p : {in_odd, bad_name, good}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(odd / "c.jpg"));
}

TEST_F(PlanTest, TheSameFileUnderAnotherNameIsTheAssetsOwn) {
  // A drive that ignores letter case shows photo.jpg where Photo.jpg is; a second
  // link to the same file stands in for that here.
  fs::path photo = root() / "Photo.jpg";
  write_test_file(photo);
  // Now photo.jpg exists as a destination, yet it is the source's own file, so the plan must not
  // report it as taken.
  fs::create_hard_link(photo, root() / "photo.jpg");
  auto plan = plan_asset_relocation(asset_of(root(), photo), root(), "photo");
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->moves.size(), 1u);
}

TEST_F(PlanTest, StagingPathsSitBesideTheSources) {
  // These paths need not exist, since only names are computed. Each staging name joins the
  // transaction id and the move's index in the plan, in the folder of the source and not of the
  // destination.
  RelocationPlan plan{"T", {{"/d/a/x.jpg", "/d/b/y.jpg"}, {"/d/c/z.eps", "/d/b/y.eps"}}};
  auto paths = temporary_paths_for_moves(plan);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], fs::path("/d/a/.vantorel-relocate-T-0.tmp"));
  EXPECT_EQ(paths[1], fs::path("/d/c/.vantorel-relocate-T-1.tmp"));
}

class StageTest : public ::testing::Test {
 protected:
  fs::path p(const std::string& name) const { return dir_ / name; }
  TempDir dir_;
  RealFileIo io_;
};

TEST_F(StageTest, AFailingSourcePutsEveryFileBack) {
  write_test_file(p("a.jpg"), "a");
  write_test_file(p("b.jpg"), "b");
  // The third source was never written. The two before it can be staged first, so the failure has
  // something to undo.
  RelocationPlan plan{"t", {{p("a.jpg"), p("x.jpg")}, {p("b.jpg"), p("y.jpg")}, {p("gone.jpg"), p("z.jpg")}}};
  // Starts as the opposite of the expected result, so the call itself has to set it.
  bool undone = false;
  Status s = stage_relocation_moves(io_, plan, &undone);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(undone);
  EXPECT_TRUE(s.error().starts_with("Cannot stage " + p("gone.jpg").string() + ": ")) << s.error();
  EXPECT_EQ(s.error().find("Rollback was incomplete"), std::string::npos);
  EXPECT_EQ(read_test_file(p("a.jpg")), "a");
  EXPECT_EQ(read_test_file(p("b.jpg")), "b");
  // The iterator lists dot files too, so a count of two also proves that no staging file was left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

TEST_F(StageTest, AFileThatAppearsAtADestinationIsNotReplaced) {
  write_test_file(p("a.jpg"), "a");
  write_test_file(p("b.jpg"), "b");
  write_test_file(p("y.jpg"), "someone else's");
  // The first move has a free destination and the second does not, so a.jpg may already be at
  // x.jpg when the failure comes and has to return from there.
  RelocationPlan plan{"t", {{p("a.jpg"), p("x.jpg")}, {p("b.jpg"), p("y.jpg")}}};
  bool undone = false;
  Status s = stage_relocation_moves(io_, plan, &undone);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(undone);
  EXPECT_TRUE(s.error().starts_with("Cannot move to " + p("y.jpg").string() + ": File exists")) << s.error();
  EXPECT_EQ(read_test_file(p("a.jpg")), "a");
  EXPECT_EQ(read_test_file(p("b.jpg")), "b");
  EXPECT_EQ(read_test_file(p("y.jpg")), "someone else's");
  EXPECT_FALSE(fs::exists(p("x.jpg")));
}

TEST_F(StageTest, ALeftoverStagingFileStopsTheMove) {
  write_test_file(p("a.jpg"), "a");
  write_test_file(p("b.jpg"), "b");
  // This is the name that transaction t gives to the move at index 1, so the clash comes at the
  // second source.
  write_test_file(p(".vantorel-relocate-t-1.tmp"), "leftover");
  RelocationPlan plan{"t", {{p("a.jpg"), p("x.jpg")}, {p("b.jpg"), p("y.jpg")}}};
  bool undone = true;
  Status s = stage_relocation_moves(io_, plan, &undone);
  ASSERT_FALSE(s.ok());
  // Unlike the two failures above, this one is not rolled back, and the flag tells the caller so.
  EXPECT_FALSE(undone);
  EXPECT_EQ(s.error(), "Temporary relocation path already exists: " + p(".vantorel-relocate-t-1.tmp").string());
  // The first source stays staged for the journal's recovery.
  EXPECT_TRUE(fs::exists(p(".vantorel-relocate-t-0.tmp")));
  EXPECT_EQ(read_test_file(p(".vantorel-relocate-t-1.tmp")), "leftover");
}

}  // namespace
}  // namespace quillet::file_changes::relocation_recovery
