// The relocation commands as the front end calls them, over a real catalog filled
// through the repository and real files in a temporary folder, the file steps
// through a recording seam.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "db/repository/asset_test_support.h"
#include "lib/json/value.h"
#include "file_changes/relocation_recovery/relocation_journal.h"
#include "support/temp_dir.h"

namespace quillet::file_changes::relocation {
namespace {

namespace fs = std::filesystem;
using namespace quillet::db::testing;

// Sends relocation requests as JSON through the fixture's call and then compares the reply with
// the files on disk, the rows of assets, and what is left in the recovery folder and
// asset_relocation_commits. A test first puts files down with file_asset and hands the assets to
// save, since a relocation works from the catalog and the disk together. Recovery tests write a
// journal by hand before the command runs, and add a commit row with the same transaction id when
// the move should count as committed. That row decides whether finalize or rollback is the way
// out.
void write_file(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

class RelocationCommandsTest : public quillet::testing::CommandFixture<RecordingSeam<AssetRepositoryFixture>> {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Made up front: a listing of a missing folder throws, and some tests look into out after a
    // failed move.
    fs::create_directories(root() / "out");
  }
  fs::path root() const { return dir_ / "photos"; }
  std::string p(const std::string& rel) const { return (root() / rel).string(); }
  // A catalogued file that exists on disk.
  models::Asset file_asset(const std::string& id, const std::string& rel) {
    // The id doubles as the file's content, so a later read shows whose bytes a path holds, as
    // with "b" in two.jpg after a rollback.
    write_file(root() / rel, id);
    return asset_at(id, root().string(), p(rel));
  }
  fs::path recovery_root() const { return services_->profile().relocation_recovery_dir(); }
  std::int64_t markers() { return int_of(db_, "SELECT COUNT(*) FROM asset_relocation_commits"); }
  // Sorted, because directory_iterator gives no order to rely on. Subfolders are listed too, so
  // out shows up among the files of root().
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Joins the parts without escaping, so ids, folder and template must not contain quotes or
  // backslashes. The ids a and b become "a","b", and an empty vector leaves assetIds as [].
  static std::string relocate_request(const std::vector<std::string>& ids, const std::string& folder,
                                      const std::string& name_template) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
    return R"({"request":{"assetIds":[)" + list + R"(],"destinationFolder":")" + folder +
           R"(","basenameTemplate":")" + name_template + R"("}})";
  }
};

TEST_F(RelocationCommandsTest, ResolveRefusals) {
  // The transaction id is also the name of a folder under recovery_root(), so values that are
  // empty or reach beyond one folder name are refused as ids, not reported as a missing journal.
  for (const char* id : {"..", "", "a/b"})
    EXPECT_EQ(error_of(call("resolve_relocation_recovery",
                            std::string(R"({"transactionId":")") + id + R"(","action":"retry"})")),
              "quillet:recoveryInvalidTransaction")
        << id;
  EXPECT_EQ(error_of(call("resolve_relocation_recovery", R"({"transactionId":"x","action":"bogus"})")),
            "Relocation journal was not found: x");

  relocation_recovery::RelocationPlan uncommitted{"u1", {{p("a.jpg"), p("b.jpg")}}};
  ASSERT_TRUE(relocation_recovery::write_relocation_journal(services().file_io(), recovery_root(), "a", "a.jpg", uncommitted, services().clock().now()).ok());
  // Source present, destination absent and no commit row: the state of a move that has not
  // happened, which can't be finalized.
  write_file(root() / "a.jpg");
  EXPECT_EQ(error_of(call("resolve_relocation_recovery", R"({"transactionId":"u1","action":"finalize"})")),
            "quillet:recoveryNotCommitted");
  relocation_recovery::RelocationPlan committed{"c1", {{p("c.jpg"), p("d.jpg")}}};
  ASSERT_TRUE(relocation_recovery::write_relocation_journal(services().file_io(), recovery_root(), "c", "c.jpg", committed, services().clock().now()).ok());
  // The file stands at its destination, and the row for c1 below marks the move as committed, so
  // going back is refused and finalize can succeed.
  write_file(root() / "d.jpg");
  exec_ok(db_, "INSERT INTO asset_relocation_commits(transaction_id,committed_at_utc) VALUES('c1','t')");
  EXPECT_EQ(error_of(call("resolve_relocation_recovery", R"({"transactionId":"c1","action":"rollback"})")),
            "Rollback is disabled because SQLite committed this relocation.");
  // A successful resolution answers with the transactions still pending.
  json::Value left = ok_value(call("resolve_relocation_recovery", R"({"transactionId":"c1","action":"finalize"})"));
  ASSERT_TRUE(left.is_array());
  // Finalizing c1 took it off the list, while the refused finalize of u1 left that journal
  // pending.
  ASSERT_EQ(left.as_array().size(), 1u);
  EXPECT_EQ(left.as_array()[0].find("transactionId")->as_string(), "u1");
  EXPECT_EQ(left.as_array()[0].find("recommendedAction")->as_string(), "rollback");
}

TEST_F(RelocationCommandsTest, PreviewOfNothingAndNumbering) {
  EXPECT_EQ(*call("preview_relocate_assets",
                  R"({"request":{"assetIds":[],"destinationFolder":"","basenameTemplate":""}})"),
            R"({"assetCount":0,"movedFileCount":0,"unchangedAssetCount":0,"rows":[],"errors":["quillet:relocationSelectAsset"]})");
  std::vector<models::Asset> assets;
  std::vector<std::string> ids;
  // Twelve assets make {n} two digits wide, so the first becomes 01. With a single asset, as in
  // the compound test below, the number is a plain 1.
  for (int i = 1; i <= 12; ++i) {
    std::string id = "a" + std::to_string(i);
    assets.push_back(file_asset(id, "p" + std::to_string(i) + ".jpg"));
    ids.push_back(id);
  }
  save(assets);
  json::Value preview = ok_value(call("preview_relocate_assets", relocate_request(ids, "", "{name}_{n}")));
  EXPECT_EQ(preview.find("assetCount")->as_u64(), 12u);
  EXPECT_EQ(preview.find("movedFileCount")->as_u64(), 12u);
  const auto& rows = preview.find("rows")->as_array();
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[0].find("destination")->as_string(), p("p1_01.jpg"));
  EXPECT_EQ(rows[11].find("destination")->as_string(), p("p12_12.jpg"));
  EXPECT_EQ(rows[0].find("assetId")->as_string(), "a1");
  EXPECT_EQ(rows[0].find("logicalFileName")->as_string(), "p1.jpg");
  // Nothing changed on disk.
  EXPECT_TRUE(fs::exists(root() / "p1.jpg"));
}

TEST_F(RelocationCommandsTest, MovesACompoundWithEveryFileItOwns) {
  // Two assets that share the path up to the extension form one compound; asking for j alone has
  // to take e along.
  save({file_asset("j", "a.jpg"), file_asset("e", "a.eps")});
  write_file(root() / "a.quillet");
  json::Value result =
      ok_value(call("relocate_assets", relocate_request({"j"}, (root() / "out").string(), "{name}-{n}")));
  // One requested id, three files: a.jpg, a.eps and a.quillet, which has no row in assets.
  EXPECT_EQ(result.find("movedFiles")->as_u64(), 3u);
  for (const char* name : {"a-1.jpg", "a-1.eps", "a-1.quillet"}) EXPECT_TRUE(fs::exists(root() / "out" / name)) << name;
  for (const char* name : {"a.jpg", "a.eps", "a.quillet"}) EXPECT_FALSE(fs::exists(root() / name)) << name;
  const json::Value& moved = result.find("assets")->as_array().at(0);
  EXPECT_EQ(moved.find("fullPath")->as_string(), p("out/a-1.eps"));
  // The key is the full path without its extension, which is why both rows below carry the same
  // one.
  EXPECT_EQ(moved.find("basenameKey")->as_string(), p("out/a-1"));
  EXPECT_EQ(moved.find("rootFolder")->as_string(), root().string());
  EXPECT_EQ(rows_of(db_, "SELECT id, full_path, basename_key FROM assets ORDER BY id"),
            (std::vector<std::string>{"e|" + p("out/a-1.eps") + "|" + p("out/a-1"),
                                      "j|" + p("out/a-1.jpg") + "|" + p("out/a-1")}));
  EXPECT_TRUE(!fs::exists(recovery_root()) || fs::is_empty(recovery_root()));
  EXPECT_EQ(markers(), 0);
  // Moving again to where it is now moves nothing and writes nothing.
  json::Value again = ok_value(call("relocate_assets", relocate_request({"j"}, (root() / "out").string(), "a-1")));
  EXPECT_EQ(again.find("movedFiles")->as_u64(), 0u);
}

TEST_F(RelocationCommandsTest, ACatalogRefusalPutsEveryFileBack) {
  // With the template x these become x.jpg and x.png: no clash between files, but the same path
  // without extension, which the catalog refuses. By then the files have moved, so the test covers
  // the way back.
  save({file_asset("a", "one.jpg"), file_asset("b", "two.png")});
  std::string error =
      error_of(call("relocate_assets", relocate_request({"a", "b"}, (root() / "out").string(), "x")));
  EXPECT_EQ(error,
            "Batch catalog update failed; every filesystem change was rolled back: "
            "quillet:relocationDuplicateDestination");
  EXPECT_TRUE(fs::exists(root() / "one.jpg"));
  EXPECT_TRUE(fs::exists(root() / "two.png"));
  EXPECT_TRUE(fs::is_empty(root() / "out"));
  EXPECT_TRUE(fs::is_empty(recovery_root()));
  EXPECT_EQ(markers(), 0);
}

// A file that another program writes at one destination while the files move: that
// move fails and every file goes back to where it was, the other program's file is
// kept, and with no journal left behind the next move goes ahead beside it.
TEST_F(RelocationCommandsTest, AFileThatAppearsAtADestinationLeavesNothingToRecover) {
  save({file_asset("a", "one.jpg"), file_asset("b", "two.jpg"), file_asset("c", "three.jpg")});
  const fs::path out = root() / "out";
  struct Case {
    const char* command;
    std::string args;
    fs::path placed;  // written there right before the rename that goes there
  };
  // The cases run one after the other on the same catalog, so the second depends on the first
  // having put one.jpg, two.jpg and three.jpg back.
  const Case cases[] = {
      // The second of three moves: the first is taken back from its destination.
      {"relocate_assets", relocate_request({"a", "b", "c"}, out.string(), "{name}-moved"), out / "two-moved.jpg"},
      {"relocate_asset",
       R"({"request":{"assetId":"c","destinationFolder":")" + out.string() + R"(","basename":"three-moved"}})",
       out / "three-moved.jpg"},
  };
  // Grows with the rounds, since the foreign file of the first case stays in out: round two
  // expects three-moved.jpg and two-moved.jpg. Sorted to match names_in.
  std::vector<std::string> placed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    placed.push_back(c.placed.filename().string());
    std::sort(placed.begin(), placed.end());
    io_->before_each_step([&](const test::FileStep& step) {
      // The path of a rename_no_replace step is its destination. Writing just before that step
      // means the destination was still free when the command began, and the exists test keeps the
      // hook from writing twice.
      if (step.op == "rename_no_replace" && step.path == c.placed && !fs::exists(c.placed))
        write_file(c.placed, "someone else's");
    });
    // Error 17 is EEXIST: the rename refuses to replace the foreign file.
    EXPECT_EQ(error_of(call(c.command, c.args)), "Cannot move to " + c.placed.string() + ": File exists (os error 17)");
    // The hook captures c by reference, so it is cleared before the round ends.
    io_->before_each_step({});
    EXPECT_EQ(names_in(root()), (std::vector<std::string>{"one.jpg", "out", "three.jpg", "two.jpg"}));
    EXPECT_EQ(test::read_text(root() / "two.jpg"), "b");
    EXPECT_EQ(names_in(out), placed);
    EXPECT_EQ(test::read_text(c.placed), "someone else's");
    EXPECT_EQ(rows_of(db_, "SELECT id, full_path FROM assets ORDER BY id"),
              (std::vector<std::string>{"a|" + p("one.jpg"), "b|" + p("two.jpg"), "c|" + p("three.jpg")}));
    EXPECT_TRUE(!fs::exists(recovery_root()) || fs::is_empty(recovery_root()));
    EXPECT_EQ(markers(), 0);
  }
  json::Value moved =
      ok_value(call("relocate_assets", relocate_request({"a", "b", "c"}, out.string(), "{name}-after")));
  EXPECT_EQ(moved.find("movedFiles")->as_u64(), 3u);
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"one-after.jpg", "three-after.jpg", "three-moved.jpg",
                                                     "two-after.jpg", "two-moved.jpg"}));
  EXPECT_EQ(test::read_text(out / "two-moved.jpg"), "someone else's");
}

TEST_F(RelocationCommandsTest, ACommittedJournalIsFinishedBeforeTheNextRelocation) {
  save({file_asset("a", "one.jpg")});
  relocation_recovery::RelocationPlan plan{"c1", {{p("old.jpg"), p("new.jpg")}}};
  ASSERT_TRUE(relocation_recovery::write_relocation_journal(services().file_io(), recovery_root(), "z", "old.jpg", plan, services().clock().now()).ok());
  // Puts the file at the staging path of the first move, with neither old.jpg nor new.jpg present,
  // as if the relocation had stopped halfway.
  write_file(relocation_recovery::temporary_paths_for_moves(plan)[0], "old");
  // The commit row turns recovery forward: the staged file must go on to new.jpg, not back to
  // old.jpg.
  exec_ok(db_, "INSERT INTO asset_relocation_commits(transaction_id,committed_at_utc) VALUES('c1','t')");
  json::Value d = ok_value(call("get_relocation_recovery_diagnostics", "{}"));
  ASSERT_EQ(d.as_array().size(), 1u);
  EXPECT_EQ(d.as_array()[0].find("recommendedAction")->as_string(), "finalize");
  EXPECT_TRUE(d.as_array()[0].find("committed")->as_bool());

  // The rename finishes c1 first and then does its own move; blanks around uno are trimmed.
  json::Value result = ok_value(call("rename_assets", R"({"request":{"items":[{"assetId":"a","basename":" uno "}]}})"));
  EXPECT_EQ(result.find("movedFiles")->as_u64(), 1u);
  EXPECT_TRUE(fs::exists(root() / "new.jpg"));
  EXPECT_TRUE(fs::exists(root() / "uno.jpg"));
  EXPECT_TRUE(ok_value(call("get_relocation_recovery_diagnostics", "{}")).as_array().empty());
  EXPECT_EQ(markers(), 0);
}

TEST_F(RelocationCommandsTest, APendingRelocationBlocksMovesButNotThePreview) {
  save({file_asset("a", "one.jpg")});
  // Neither path exists and no staged file is made, so recovery can go neither forward nor back
  // and the journal stays pending.
  relocation_recovery::RelocationPlan plan{"lost", {{p("gone.jpg"), p("never.jpg")}}};
  ASSERT_TRUE(relocation_recovery::write_relocation_journal(services().file_io(), recovery_root(), "z", "gone.jpg", plan, services().clock().now()).ok());
  std::string error = error_of(
      call("relocate_asset", R"({"request":{"assetId":"a","destinationFolder":")" + root().string() +
                                 R"(","basename":"b"}})"));
  EXPECT_EQ(error,
            "Filesystem mutation is blocked by relocation recovery: Asset relocation recovery is incomplete: "
            "gone.jpg: Relocation member is missing from source, staging and destination: " +
                p("gone.jpg"));
  json::Value preview = ok_value(call("preview_relocate_assets", relocate_request({"a"}, "", "b")));
  EXPECT_EQ(preview.find("movedFileCount")->as_u64(), 1u);
  // remove_all returns the number of entries removed, so this also fails if the journal folder was
  // not there. Without that folder the same command goes through.
  ASSERT_TRUE(fs::remove_all(recovery_root() / "lost"));
  json::Value moved = ok_value(call(
      "relocate_asset", R"({"request":{"assetId":"a","destinationFolder":")" + (root() / "out").string() +
                            R"(","basename":"b"}})"));
  EXPECT_EQ(moved.find("movedFiles")->as_u64(), 1u);
  EXPECT_EQ(moved.find("asset")->find("fullPath")->as_string(), p("out/b.jpg"));
  EXPECT_EQ(moved.find("asset")->find("parentFolder")->as_string(), p("out"));
  EXPECT_TRUE(fs::exists(root() / "out" / "b.jpg"));
}

}  // namespace
}  // namespace quillet::file_changes::relocation
