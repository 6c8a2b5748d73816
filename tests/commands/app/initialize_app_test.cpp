// The start-up command: catalog open, the repair of automation runs cut off by the
// last stop, and the recovery pass whose refusal only goes to standard error.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "commands/command_test_support.h"
#include "db/db_test_support.h"
#include "db/job_rows.h"
#include "db/repository/repository_test_support.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using db::testing::exec_ok;
using db::testing::text_of;

class InitializeAppTest : public testing::CommandFixture<db::testing::RepositoryFixture> {
 protected:
  // Writes the rows directly, so the job looks as if a process had stopped in the middle of it,
  // with no automation started. Its one item gets the job's id with "-1" added, such as
  // "cut-off-1".
  void put_running_job(const std::string& id) {
    db::testing::add_automation_job(db_, id, {.state = "running", .created = "t0", .updated = "t0"});
    db::testing::add_automation_job_item(db_, id, id + "-1",
                                         {.state = "running", .asset = "a1", .created = "t0", .updated = "t0"});
  }
  // Joins both states into one text, such as "running|running", so a single comparison covers the
  // job and its item. The result is one row because put_running_job adds one item per job.
  std::string job(const std::string& id) {
    return text_of(db_, "SELECT j.state || '|' || i.state FROM automation_jobs j JOIN automation_job_items i "
                        "ON i.job_id = j.id WHERE j.id = '" + id + "'");
  }
};

// Both jobs are written with the same states and times, so nothing in their rows tells a dead run
// from a live one. The repair can rely just on being done at the first call; if it ran again on a
// reload, it would fail the job called "live".
TEST_F(InitializeAppTest, FailsTheRunsOfTheLastStopOnlyOncePerProcess) {
  put_running_job("cut-off");
  EXPECT_EQ(*call("initialize_app"), "null");
  EXPECT_EQ(job("cut-off"), "failed|failed");
  // Started after the first call, and really running when the web view reloads.
  put_running_job("live");
  EXPECT_EQ(*call("initialize_app"), "null");
  EXPECT_EQ(job("live"), "running|running");
}

// The start-up's report among the child's standard error lines; empty when none comes.
std::string attention_line(testing::Child& q) {
  // Other lines on standard error are skipped. The two seconds apply to each wait for a line, not
  // to the whole search, and the loop ends when a wait brings no line.
  while (auto line = q.err_line(std::chrono::seconds(2)))
    if (line->rfind("Filesystem recovery requires attention: ", 0) == 0) return *line;
  return "";
}

TEST(InitializeAppEndToEnd, AnUnresolvedRecoveryIsReportedAndBlocksFileChanges) {
  test::TempDir dir;
  const fs::path profile = dir / "profile";
  const fs::path old_folder = dir / "old", new_folder = dir / "new";
  fs::create_directories(old_folder);
  fs::create_directories(new_folder);
  testing::Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  // The program must have answered its first call before the test goes on, because the database
  // opened below is the one it has created in its profile.
  ASSERT_EQ(q.call(1, "initialize_app"), R"({"id":1,"ok":null})");

  // A rename marker whose folders both exist: recovery cannot tell which side won.
  {
    // The inner block closes this second connection before the program is called again, while the
    // program itself keeps running.
    db::Connection db = db::testing::open_db(profile / "data" / "quillet.db");
    exec_ok(db, fmt::format("INSERT INTO folder_rename_commits(transaction_id,old_path,new_path,was_registered_root,"
                            "created_at_utc) VALUES('m','{}','{}',0,'t')",
                            old_folder.string(), new_folder.string()));
  }
  // The same text is expected twice, after the prefix on standard error and as the error of the
  // refused command, so it is built once. The numbered placeholders put the old and the new path
  // in their places.
  const std::string guard = fmt::format(
      "Filesystem mutation is blocked by folder-rename recovery: Folder rename recovery is incomplete: {0} -> {1}: "
      "recovery is ambiguous (old exists: true, new exists: true); the marker was retained",
      old_folder.string(), new_folder.string());
  // The command still answers with success although recovery is incomplete; the trouble shows on
  // standard error and in later commands that change files.
  EXPECT_EQ(q.call(2, "initialize_app"), R"({"id":2,"ok":null})");
  EXPECT_EQ(attention_line(q), "Filesystem recovery requires attention: " + guard);
  EXPECT_EQ(q.call(3, "create_subfolder", R"({"parent":")" + dir.path().string() + R"(","name":"x"})"),
            R"({"id":3,"err":")" + guard + R"("})");
  // The error reply alone would not prove that nothing happened, so the disk is checked as well.
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(InitializeAppEndToEnd, AnUnreadableDeleteJournalIsReportedWithItsKind) {
  test::TempDir dir;
  const fs::path profile = dir / "profile";
  testing::Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  ASSERT_EQ(q.call(1, "initialize_app"), R"({"id":1,"ok":null})");
  // The journal is written after the first call has succeeded, so the second call must look for it
  // again. Recovery therefore runs on later calls too, unlike the repair of automation runs.
  const fs::path transaction = profile / "data" / "delete-recovery" / "T";
  test::write_text(transaction / "journal.json",
                   R"({"version":2,"transactionId":"T","createdAtUtc":"2024-01-01T00:00:00.000Z",)"
                   R"("physicalIds":[],"files":[]})");
  // The wording names delete recovery where the test above names folder-rename recovery. The path
  // is that of the transaction's folder, not of the journal file in it.
  const std::string guard = "Filesystem mutation is blocked by delete recovery: Asset delete recovery is incomplete: " +
                            transaction.string() + ": unsupported delete recovery journal version 2";
  EXPECT_EQ(q.call(2, "initialize_app"), R"({"id":2,"ok":null})");
  EXPECT_EQ(attention_line(q), "Filesystem recovery requires attention: " + guard);
  EXPECT_EQ(q.call(3, "create_subfolder", R"({"parent":")" + dir.path().string() + R"(","name":"x"})"),
            R"({"id":3,"err":")" + guard + R"("})");
}

}  // namespace
}  // namespace quillet
