// Deleting assets under the delete journal, with a trash of the test's own that can
// fail part-way, and the recovery run that finishes such a delete.

#include "catalog/asset_lifecycle/asset_delete.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "db/repository/assets/logical_identities.h"
#include "file_changes/delete_recovery/delete_journal.h"
#include "file_changes/delete_recovery/delete_recovery.h"
#include "file_changes/delete_recovery/trash_stub.h"
#include "lib/json/record.h"
#include "lib/text.h"
#include "support/file_mutation.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace quillet::catalog::asset_lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace quillet::db::testing;

// Rows live in the fixture's catalog, files under root(), and delete journals under the profile's
// own recovery folder. A test therefore checks three places after a delete: which rows are left,
// where the files are, and whether a transaction folder stayed behind.
class AssetDeleteTest : public AssetRepositoryFixture {
 protected:
  fs::path root() const { return dir_ / "photos"; }
  fs::path recovery_dir() const { return services_->profile().delete_recovery_dir(); }
  models::Asset on_disk(const std::string& id, const std::string& name) {
    test::write_text(root() / name, id);
    return asset_at(id, root().string(), (root() / name).string());
  }
  // Sorted by id in the query, so the expected lists do not depend on the order in which rows were
  // saved.
  std::vector<std::string> row_ids() { return rows_of(db_, "SELECT id FROM assets ORDER BY id"); }
  // Lists the entries of the recovery folder, one for each transaction still open. A recovery
  // folder that was never made also gives an empty list, so tests that care about the difference
  // check the folder itself.
  std::vector<fs::path> transactions() {
    std::vector<fs::path> out;
    if (fs::exists(recovery_dir()))
      for (const auto& e : fs::directory_iterator(recovery_dir())) out.push_back(e.path());
    return out;
  }
  // Begins a fresh file mutation for each call and hands the stub's callback to the delete, so the
  // stub records which files were sent and in how many calls.
  Result<DeleteAssetsResult> run(const std::vector<std::string>& ids, quillet::testing::TrashStub& trash) {
    return delete_assets(quillet::testing::begun_file_mutation(services()), pool(), recovery_dir(), ids,
                         trash.files());
  }

  // Made without a limit, unlike the stub in TrashFailingAfterKFiles that stops after k files.
  // What it takes ends up in "bin" under its bare name.
  quillet::testing::TrashStub trash_{dir_ / "bin"};
};

TEST_F(AssetDeleteTest, TrashesEachGroupOnceAndRemovesItsRows) {
  // Group a (a.jpg, a.eps and its sidecar) keeps the id "e"; c's file is gone already.
  save({on_disk("j", "a.jpg"), on_disk("e", "a.eps"), on_disk("b", "b.png"),
        asset_at("c", root().string(), (root() / "c.jpg").string()),
        asset_at("k", root().string(), (root() / "k.jpg").string())});
  test::write_text(root() / "a.quillet", "{}");
  ok(db::upsert_logical_identity(pool(), root().string(), basename_key_of_str((root() / "a.jpg").string()), "e",
                                 catalog_timestamp(pool().clock().now())));

  // Both "j" and "e" are asked for, but they are one group, so the result names that group once,
  // by its kept id "e". The ids come back in the order of the request.
  DeleteAssetsResult result = ok(run({"j", "e", "b", "c"}, trash_));
  EXPECT_EQ(result.deleted_asset_ids, (std::vector<std::string>{"e", "b", "c"}));
  // The four are a.jpg, a.eps, a.quillet and b.png. c.jpg was never written, so "c" counts among
  // the deleted ids but adds no file.
  EXPECT_EQ(result.deleted_files, 4u);
  // One call carries the files of both groups; the trash is not asked once per asset.
  ASSERT_EQ(trash_.calls.size(), 1u);
  EXPECT_EQ(trash_.calls[0].size(), 4u);
  for (const char* name : {"a.jpg", "a.eps", "a.quillet", "b.png"}) {
    EXPECT_TRUE(fs::exists(dir_ / "bin" / name)) << name;
    EXPECT_FALSE(fs::exists(root() / name)) << name;
  }
  // "k" was not in the request, so its row stays although its file is missing too.
  EXPECT_EQ(row_ids(), (std::vector<std::string>{"k"}));
  // The recovery folder itself outlives the delete; only the transaction's folder inside it is
  // dropped when the delete completes.
  EXPECT_TRUE(fs::is_directory(recovery_dir()));
  EXPECT_TRUE(transactions().empty());

  // No file on disk: no trash call, the rows go all the same.
  DeleteAssetsResult gone = ok(delete_assets(quillet::testing::begun_file_mutation(services()), pool(), recovery_dir(),
                                             {"k"}, [&](const auto&) -> Status {
                                               // Reports success as well as failing the test, so
                                               // the delete runs on and the checks below still tell
                                               // whether the row went.
                                               ADD_FAILURE() << "trash called";
                                               return ok_status();
                                             }));
  EXPECT_EQ(gone.deleted_files, 0u);
  EXPECT_TRUE(row_ids().empty());
  EXPECT_TRUE(transactions().empty());
}

TEST_F(AssetDeleteTest, RefusalsWriteNothing) {
  save({on_disk("j", "a.jpg")});
  // A folder stands at the path that asset "d" names, which is what makes it something other than
  // a file.
  fs::create_directories(root() / "x.jpg");
  save({asset_at("d", root().string(), (root() / "x.jpg").string())});
  struct Case {
    std::vector<std::string> ids;
    std::string error;
  };
  // The last two cases put the valid "j" before the id that is refused. Since a.jpg and its row
  // survive, the whole request is checked before the first file is touched. The cases can share
  // one catalog because a refusal leaves it as it was.
  for (const Case& c : std::vector<Case>{
           {{}, "quillet:relocationSelectAsset"},
           {{"j", "nope"}, "Catalog asset no longer exists: nope"},
           {{"j", "d"}, "Expected a file but found another filesystem object: " + (root() / "x.jpg").string()}}) {
    Result<DeleteAssetsResult> r = run(c.ids, trash_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(trash_.calls.empty());
  // The recovery folder is made only when a journal is written, so its absence shows that each
  // refusal came before that step.
  EXPECT_FALSE(fs::exists(recovery_dir()));
  EXPECT_EQ(row_ids(), (std::vector<std::string>{"d", "j"}));
  EXPECT_TRUE(fs::exists(root() / "a.jpg"));
}

// A row catalogued before names that are not UTF-8 were refused: the journal
// names files as text, and a lossy name would send another file, or none, to the
// trash, leaving a journal whose recovery drops the rows while the file stays.
TEST_F(AssetDeleteTest, AFileWhosePathIsNotUtf8IsRefusedBeforeTheJournal) {
  // The byte 0xE9 opens a three-byte sequence in UTF-8, and the "." after it cannot continue one,
  // so the name is invalid.
  const std::string bad = std::string("caf\xe9.jpg");
  save({on_disk("b", "b.png"), on_disk("x", bad), asset_at("g", root().string(), (root() / "other" / "gon\xe9.jpg").string())});
  Result<DeleteAssetsResult> r = run({"b", "x"}, trash_);
  ASSERT_FALSE(r.ok());
  // The message has to be text itself, so the bad byte appears in it as U+FFFD while the file on
  // disk keeps its real name.
  EXPECT_EQ(r.error(), "quillet:pathNotUtf8|" + (root() / "caf\uFFFD.jpg").string() + ": the path is not valid UTF-8");
  EXPECT_TRUE(trash_.calls.empty());
  EXPECT_FALSE(fs::exists(recovery_dir()));
  // A recovery run straight after the refusal finds no transaction to finish, returns 0 and leaves
  // the rows alone.
  EXPECT_EQ(ok(file_changes::delete_recovery::finish_delete_recovery(services().file_io(), recovery_dir(), pool(), trash_.files())), 0u);
  EXPECT_EQ(row_ids(), (std::vector<std::string>{"b", "g", "x"}));
  EXPECT_TRUE(fs::exists(root() / bad));
  EXPECT_TRUE(fs::exists(root() / "b.png"));

  // Without a file on disk nothing is journaled: the row goes.
  DeleteAssetsResult gone = ok(run({"g"}, trash_));
  EXPECT_EQ(gone.deleted_files, 0u);
  EXPECT_TRUE(trash_.calls.empty());
  EXPECT_EQ(row_ids(), (std::vector<std::string>{"b", "x"}));
}

// The trash gives up after k of the three files: with none moved the delete is
// abandoned; otherwise its journal stays and the recovery run finishes it.
TEST_F(AssetDeleteTest, TrashFailingAfterKFiles) {
  // Each round saves the rows and writes the files again, because the recovery at the end of a
  // round removes both.
  for (std::size_t k : {0u, 1u, 2u}) {
    SCOPED_TRACE(k);
    save({on_disk("j", "a.jpg"), on_disk("e", "a.eps")});
    test::write_text(root() / "a.quillet", "{}");
    quillet::testing::TrashStub failing{dir_ / "bin", k};
    // Only "j" is asked for, yet three files reach the trash: the eps and the sidecar share the
    // stem "a" and go with it.
    Result<DeleteAssetsResult> r = run({"j"}, failing);
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(failing.calls.size(), 1u);
    const std::vector<fs::path> files = failing.calls[0];
    ASSERT_EQ(files.size(), 3u);
    // The stub moves k files and stops at the next, so files[k] is the one named. With k = 1,
    // files[0] has been moved and the error names files[1].
    const std::string stuck = "quillet:deleteTrashFailed|" + files[k].string() + ": the trash is full.";
    // Rows go only after the trash has taken every file, so a failure part-way leaves both of
    // them.
    EXPECT_EQ(row_ids(), (std::vector<std::string>{"e", "j"}));
    if (k == 0) {
      EXPECT_EQ(r.error(), stuck);
      EXPECT_TRUE(transactions().empty());
      for (const fs::path& f : files) EXPECT_TRUE(fs::exists(f)) << f;
      continue;
    }
    EXPECT_EQ(r.error(),
              stuck + " Some files were already moved; the durable delete journal was retained for recovery.");
    std::vector<fs::path> left = transactions();
    ASSERT_EQ(left.size(), 1u);
    // A journal without its marker means that the trash step did not finish, so recovery still has
    // files to move before it may drop the rows.
    EXPECT_TRUE(fs::exists(left[0] / "journal.json"));
    EXPECT_FALSE(fs::exists(left[0] / "trashed.marker"));

    quillet::testing::TrashStub working{dir_ / "bin"};
    EXPECT_EQ(ok(file_changes::delete_recovery::finish_delete_recovery(services().file_io(), recovery_dir(), pool(), working.files())), 1u);
    ASSERT_EQ(working.calls.size(), 1u);
    // Recovery sends only what is still at its old place, in the journal's order: for k = 1 the
    // second and third file, for k = 2 just the third.
    EXPECT_EQ(working.calls[0], std::vector<fs::path>(files.begin() + static_cast<std::ptrdiff_t>(k), files.end()));
    EXPECT_TRUE(row_ids().empty());
    EXPECT_TRUE(transactions().empty());
    for (const fs::path& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  }
}

TEST_F(AssetDeleteTest, JournalAndMarkerNameTheTransaction) {
  file_changes::delete_recovery::DeleteTransaction t =
      ok(file_changes::delete_recovery::write_delete_journal(services().file_io(), recovery_dir(), {"a", "b"}, {"/p/a.jpg"},
                                                             test::kTestInstant));
  EXPECT_EQ(t.folder, recovery_dir() / t.journal.transaction_id);
  const std::string text = test::read_text(t.folder / "journal.json");
  // Searching from position 0 for a match at 0 tests for a prefix. It pins the indent and the
  // order of the first keys, not only their values.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"transactionId\": \"" + t.journal.transaction_id + "\",\n  "
                       "\"createdAtUtc\": \"",
                       0),
            0u)
      << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(t.journal.created_at_utc, "2026-03-04T05:06:07.120Z");
  // Reading the file back must give an equal journal, since recovery has nothing but this file to
  // work from.
  EXPECT_EQ(ok(file_changes::delete_recovery::read_delete_journal(t.folder / "journal.json")), t.journal);
  ok(file_changes::delete_recovery::mark_delete_trashed(services().file_io(), t));
  EXPECT_EQ(test::read_text(t.folder / "trashed.marker"), t.journal.transaction_id);
  std::vector<std::string> names;
  // Directory order is unspecified, hence the sort. Comparing the complete list also shows that
  // writing the two files leaves no temporary file beside them.
  for (const auto& e : fs::directory_iterator(t.folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"journal.json", "trashed.marker"}));
}

}  // namespace
}  // namespace quillet::catalog::asset_lifecycle
