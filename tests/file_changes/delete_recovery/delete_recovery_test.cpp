// The recovery run over hand-made transaction folders in every state a stopped
// delete can leave, and the recovery guard's refusal while one cannot be settled.

#include "file_changes/delete_recovery/delete_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "file_changes/delete_recovery/delete_journal.h"
#include "file_changes/delete_recovery/trash_stub.h"
#include "support/file_mutation.h"
#include "support/recording_file_io.h"
#include "support/temp_dir.h"

namespace quillet::file_changes::delete_recovery {
namespace {

namespace fs = std::filesystem;
using namespace quillet::db::testing;

// Builds a JSON array without escaping: x and y become ["x","y"], and an empty list becomes []. An
// item with a quote or backslash would give invalid JSON, so it suits plain names and paths only.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "\"" : ",\"") + item + "\"";
  return "[" + out + "]";
}

// Puts transaction folders together by hand and pairs them with catalog rows and photo files. The
// journal only lists ids and paths; whether the row or file exists is set up separately, and that
// combination decides what recovery does.
class DeleteRecoveryTest : public AssetRepositoryFixture {
 protected:
  fs::path recovery_dir() const { return services_->profile().delete_recovery_dir(); }
  fs::path file(const std::string& name) const { return dir_ / "photos" / name; }
  // A catalogued file on disk.
  void catalogued(const std::string& id, const std::string& name) {
    // Recovery judges a delete by whether its listed files still exist, so a test that needs one
    // gone removes it after this call.
    test::write_text(file(name), id);
    save({asset_at(id, (dir_ / "photos").string(), file(name).string())});
  }
  // Writes the journal as text so that a test can choose an unsupported version. Ids and names are
  // independent lists: either may be empty, and an id needs no row. Names are turned into full
  // paths under the photos folder.
  fs::path transaction(const std::string& name, const std::vector<std::string>& ids,
                       const std::vector<std::string>& names, bool marker = false, int version = 1) {
    fs::path folder = recovery_dir() / name;
    std::vector<std::string> files;
    for (const std::string& n : names) files.push_back(file(n).string());
    test::write_text(folder / "journal.json", "{\"version\":" + std::to_string(version) + ",\"transactionId\":\"" +
                                                  name + "\",\"createdAtUtc\":\"2024-01-01T00:00:00.000Z\","
                                                  "\"physicalIds\":" + quoted_list(ids) +
                                                  ",\"files\":" + quoted_list(files) + "}");
    // The marker states that the files have reached the trash. Nothing here checks that against
    // the disk, so a contradiction can be staged.
    if (marker) test::write_text(folder / "trashed.marker", name);
    return folder;
  }
  std::vector<std::string> row_ids() { return rows_of(db_, "SELECT id FROM assets ORDER BY id"); }

  // Keeps a list of the calls it receives, which lets a test show that the trash was not used.
  quillet::testing::TrashStub trash_{dir_ / "bin"};
};

TEST_F(DeleteRecoveryTest, NoFolderIsNothingToDo) {
  EXPECT_EQ(ok(finish_delete_recovery(services().file_io(), recovery_dir(), pool(), trash_.files())), 0u);
}

TEST_F(DeleteRecoveryTest, SettlesEveryStateInOneRun) {
  for (const char* id : {"x", "y", "z", "w", "keep"}) catalogued(id, std::string(id) + ".jpg");
  // The row stays while the file is gone, as after a stop between the move to the trash and the
  // removal of the rows.
  fs::remove(file("w.jpg"));
  test::write_text(recovery_dir() / "notes.txt", "not a transaction");
  fs::create_directories(recovery_dir() / "no-journal");
  transaction("untouched", {"x", "y"}, {"x.jpg", "y.jpg"});  // rolled back
  transaction("nothing-listed", {"z"}, {});                   // finished
  transaction("files-gone", {"w"}, {"w.jpg"});                // finished without the trash
  // v.jpg was never created, which agrees with the marker, and the id has no row, so finishing
  // must tolerate rows that are already deleted.
  transaction("marked", {"gone-already"}, {"v.jpg"}, true);   // rows may be gone: finished

  // Five are settled: the four transactions and the folder without a journal. notes.txt is not a
  // folder, so it is neither counted nor removed.
  EXPECT_EQ(ok(finish_delete_recovery(services().file_io(), recovery_dir(), pool(), trash_.files())), 5u);
  // In each transaction the listed files are all in place, all gone, or there are none, so there
  // is nothing left to move.
  EXPECT_TRUE(trash_.calls.empty());
  // z loses its row although z.jpg is still on disk, because its journal lists no file that could
  // hold the delete back. x and y keep theirs since both files are in place.
  EXPECT_EQ(row_ids(), (std::vector<std::string>{"keep", "x", "y"}));
  EXPECT_TRUE(fs::exists(file("x.jpg")) && fs::exists(file("y.jpg")));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(recovery_dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt"}));
}

TEST_F(DeleteRecoveryTest, FailuresAreReportedTogetherAndLeaveTheirFolders) {
  for (const char* id : {"a", "b", "c1", "c2", "e1", "e2"}) catalogued(id, std::string(id) + ".jpg");
  // With one of two files gone the move had already begun, so recovery goes forward and asks the
  // trash for the remaining file instead of rolling back.
  fs::remove(file("c1.jpg"));
  fs::remove(file("e1.jpg"));
  const fs::path a = transaction("a", {"a"}, {"a.jpg"}, false, 2);
  // The marker says trashed while b.jpg is still there. The two contradict each other, so the
  // delete is neither finished nor undone.
  const fs::path b = transaction("b", {"b"}, {"b.jpg"}, true);
  const fs::path c = transaction("c", {"c1", "c2"}, {"c1.jpg", "c2.jpg"});
  const fs::path d = recovery_dir() / "d";
  // The repeated key makes the journal unreadable, and this error names the journal file where the
  // others name the folder.
  test::write_text(d / "journal.json", R"({"version":1,"version":1})");
  const fs::path e = transaction("e", {"e1", "e2"}, {"e1.jpg", "e2.jpg"});
  // c2 is "moved" without leaving its place; e2 cannot be moved at all.
  platform::TrashFiles trash = [&](const std::vector<fs::path>& paths) -> Status {
    // Looking at the first path is enough because e1.jpg is already gone and e2.jpg leads the list
    // that recovery passes for `e`.
    if (paths.front() == file("e2.jpg")) return fail(paths.front().string() + ": no trash here");
    return ok_status();
  };

  Result<std::size_t> r = finish_delete_recovery(services().file_io(), recovery_dir(), pool(), trash);
  ASSERT_FALSE(r.ok());
  const std::string text = r.error();
  // Each folder adds one entry, in name order, and a failure does not stop the folders after it.
  // For `c` the count is 1: c1.jpg is gone and c2.jpg remains.
  const std::string expected_head =
      "Asset delete recovery is incomplete: " + a.string() + ": unsupported delete recovery journal version 2 | " +
      b.string() + ": delete recovery is marked trashed but 1 source file(s) exist again | " + c.string() +
      ": delete recovery still has 1 source file(s) on disk | " + (d / "journal.json").string() + ": ";
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head) << text;
  EXPECT_NE(text.find("duplicate field `version`"), std::string::npos) << text;
  const std::string tail =
      " | " + e.string() + ": could not finish recycle-bin recovery: " + file("e2.jpg").string() + ": no trash here";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  for (const fs::path& folder : {a, b, c, d, e}) EXPECT_TRUE(fs::exists(folder / "journal.json")) << folder;
  // Success reported by the trash is checked against the disk. A marker written here would claim a
  // move that did not happen for c2.jpg.
  EXPECT_FALSE(fs::exists(c / "trashed.marker"));
  // c1 and e1 keep their rows although their files are gone, since the rows of a delete go only
  // once all its files have moved.
  EXPECT_EQ(row_ids(), (std::vector<std::string>{"a", "b", "c1", "c2", "e1", "e2"}));
}

TEST_F(DeleteRecoveryTest, GuardRefusesWithTheRecoveryText) {
  // The version alone is enough to block; the journal lists no ids and no files.
  const fs::path t = transaction("T", {}, {}, false, 2);
  Status guard = quillet::testing::try_file_mutation(services());
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error(),
            "Filesystem mutation is blocked by delete recovery: Asset delete recovery is incomplete: " + t.string() +
                ": unsupported delete recovery journal version 2");
}

// The journal's steps, and those of the recovery that reads it, through the seam
// of the services they run on: each journal-grade, the marker only after the
// journal, the journal gone before the rest of its folder.
class DeleteJournalSeamTest : public db::testing::RecordingSeam<DeleteRecoveryTest> {
 protected:
  // The marker is flushed and renamed into place before anything is removed, so a later stop still
  // finds the delete marked as trashed. The journal then goes ahead of the marker, so no stop
  // between those two leaves a journal that has lost its marker.
  std::vector<test::FileStep> marked_and_removed(const fs::path& t) const {
    constexpr Durability J = Durability::journal;
    return {{"write", t / "trashed.tmp", J},
            {"flush_file", t / "trashed.tmp", J},
            {"rename", t / "trashed.marker", J},
            {"flush_folder", t, J},
            {"remove", t / "journal.json", J},
            {"remove", t / "trashed.marker", J},
            {"remove_tree", t, J},
            {"flush_folder", t.parent_path(), J}};
  }
};

TEST_F(DeleteJournalSeamTest, JournalMarkerAndRemovalReachTheServicesSeamInOrder) {
  constexpr Durability J = Durability::journal;
  struct Case {
    const char* name;
    std::function<fs::path()> crash_state;  // the transaction folder a stop left, if any
    // Runs the step; the folder it concerns.
    std::function<fs::path(const fs::path&)> run;
    // Receives the folder that `run` returned, because the name of a newly written transaction is
    // not known until then.
    std::function<std::vector<test::FileStep>(const fs::path&)> expected;
    bool folder_stays;
  };
  const std::vector<Case> cases = {
      {"the journal itself", [] { return fs::path(); },
       [&](const fs::path&) {
         DeleteTransaction t = ok(write_delete_journal(services().file_io(), recovery_dir(), {"x"},
                                                       {file("x.jpg").string()}, pool().clock().now()));
         return t.folder;
       },
       [&](const fs::path& t) {
         // The new folder is flushed before its parent: the first makes the journal's name last,
         // the second the folder's own entry.
         return std::vector<test::FileStep>{{"create_folders", recovery_dir(), J},
                                            {"create_folders", t, J},
                                            {"write", t / "journal.tmp", J},
                                            {"flush_file", t / "journal.tmp", J},
                                            {"rename", t / "journal.json", J},
                                            {"flush_folder", t, J},
                                            {"flush_folder", recovery_dir(), J}};
       },
       true},
      {"the guard finishes a delete whose files are in the trash",
       [&] { return transaction("T1", {"x"}, {"x.jpg"}); },
       [&](const fs::path& t) {
         // x.jpg was never created, so the guard takes the files as moved, writes the missing
         // marker and then removes the folder.
         EXPECT_TRUE(quillet::testing::try_file_mutation(services()).ok());
         return t;
       },
       [&](const fs::path& t) { return marked_and_removed(t); }, false},
      {"the guard drops a delete that moved nothing",
       [&] {
         catalogued("y", "y.jpg");
         return transaction("T2", {"y"}, {"y.jpg"});
       },
       [&](const fs::path& t) {
         EXPECT_TRUE(quillet::testing::try_file_mutation(services()).ok());
         return t;
       },
       [&](const fs::path& t) {
         // No marker is written when the delete is dropped, yet its removal is still requested and
         // recorded although no such file exists.
         return std::vector<test::FileStep>{{"remove", t / "journal.json", J},
                                            {"remove", t / "trashed.marker", J},
                                            {"remove_tree", t, J},
                                            {"flush_folder", t.parent_path(), J}};
       },
       false},
      {"a delete going on to its end",
       [&] { return transaction("T3", {"z"}, {"z.jpg"}); },
       [&](const fs::path& t) {
         // Rebuilds the transaction from the journal on disk and calls the two steps directly.
         // They must give the same list as when the guard finishes a delete.
         const DeleteTransaction transaction{t, ok(read_delete_journal(t / "journal.json"))};
         EXPECT_TRUE(mark_delete_trashed(services().file_io(), transaction).ok());
         EXPECT_TRUE(remove_delete_transaction(services().file_io(), transaction).ok());
         return t;
       },
       [&](const fs::path& t) { return marked_and_removed(t); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path left = c.crash_state();
    // Drops whatever the set-up recorded, so the comparison sees the steps of `run` alone.
    io_->clear();
    const fs::path t = c.run(left);
    EXPECT_EQ(io_->file_steps(), c.expected(t));
    EXPECT_EQ(fs::exists(t), c.folder_stays);
    // The first case leaves its folder behind. The guard in the next case would settle that one
    // too and add its steps to the list.
    fs::remove_all(recovery_dir());
  }
}

}  // namespace
}  // namespace quillet::file_changes::delete_recovery
