// Recovery of interrupted relocations from crash states made by hand: a journal,
// member files at their source, staging or destination paths, and a marker row.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/repository/repository_test_support.h"
#include "services/filesystem_mutation_lock.h"
#include "file_changes/relocation_recovery/relocation_journal.h"
#include "file_changes/relocation_recovery/relocation_recovery.h"
#include "lib/atomic_write.h"
#include "support/process_gone.h"
#include "support/file_mutation.h"
#include "support/recording_file_io.h"

namespace quillet::file_changes::relocation_recovery {
namespace {

namespace fs = std::filesystem;
using db::testing::RepositoryFixture;

// Creates the parent folders too, so a test can put a member at any path without preparing it. An
// existing file is overwritten.
void write_file(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

class RelocationRecoveryTest : public RepositoryFixture {
 protected:
  // The guard that runs before a file mutation recovers from this same folder, which the seam
  // test's guard cases depend on.
  fs::path root() const { return services_->profile().relocation_recovery_dir(); }
  fs::path file(const std::string& name) const { return dir_ / "photos" / name; }
  // The staging name depends on the transaction id and on the position of the move in the plan, so
  // the plan passed here must carry the id its journal was written with.
  fs::path staging(const RelocationPlan& plan, size_t i) const { return temporary_paths_for_moves(plan)[i]; }

  // Writes the journal only and moves no file. Each test then places the members where the
  // imagined stop left them: at the source, the staging name or the destination.
  RelocationPlan journal(const std::string& id, std::vector<RelocationMove> moves, const std::string& name = "a.jpg") {
    RelocationPlan plan{id, std::move(moves)};
    auto handle = write_relocation_journal(services().file_io(), root(), "a1", name, plan, pool().clock().now());
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(handle.ok()) << handle.error();
    return plan;
  }
  // Adds the marker row that tells recovery the catalog change went through. With it a relocation
  // is finished; without it the files go back.
  void commit(const std::string& id) {
    db::testing::exec_ok(db_, "INSERT INTO asset_relocation_commits(transaction_id,committed_at_utc) VALUES('" + id + "','t')");
  }
  std::int64_t markers() { return db::testing::int_of(db_, "SELECT COUNT(*) FROM asset_relocation_commits"); }
  // Gives an empty list after a failed diagnosis, so callers that index the result check its size
  // first or use at().
  std::vector<RelocationRecoveryDiagnostic> diagnose() {
    auto d = diagnose_relocation_recovery(root(), pool());
    EXPECT_TRUE(d.ok()) << d.error();
    return d.ok() ? *d : std::vector<RelocationRecoveryDiagnostic>{};
  }
  Status resolve(const std::string& id, const std::string& action) {
    return resolve_relocation_transaction(services().file_io(), root(), pool(), lock_, id, action);
  }

  FilesystemMutationLock lock_;
};

TEST_F(RelocationRecoveryTest, NothingPendingSucceedsAndClearsMarkers) {
  // This marker has no journal, so no recovery can need it any more, and a run that ends without
  // problems clears it.
  commit("old");
  EXPECT_TRUE(diagnose().empty());
  auto n = pending_relocation_recovery_error(services().file_io(), root(), pool());
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(markers(), 0);
  // A stray file in the root, and a folder whose journal never got written.
  write_file(root() / "stray.txt");
  // The state after a stop between writing journal.tmp and renaming it. Files are moved only once
  // journal.json is in place, so there is nothing to undo here.
  write_file(root() / "half" / "journal.tmp", "{");
  auto d = diagnose();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].transaction_id, "half");
  EXPECT_EQ(d[0].logical_file_name, "Unreadable relocation journal");
  EXPECT_EQ(d[0].recommended_action, "blocked");
  // Without a readable journal the commit state is unknown, which is different from not committed.
  EXPECT_FALSE(d[0].committed.has_value());
  ASSERT_TRUE(pending_relocation_recovery_error(services().file_io(), root(), pool()).ok());
  // The diagnosis calls the folder blocked, yet recovery doesn't fail on it: it removes the
  // half-written folder and leaves the stray file alone.
  EXPECT_FALSE(fs::exists(root() / "half"));
  EXPECT_TRUE(fs::exists(root() / "stray.txt"));
}

TEST_F(RelocationRecoveryTest, AutomaticRecoveryFinishesCommittedAndUndoesTheRest) {
  write_file(file("a.jpg"), "a");
  // The file is still at its source, but the marker below decides the direction, so recovery
  // carries the move out and a.jpg ends up as b.jpg.
  RelocationPlan forward = journal("t1", {{file("a.jpg"), file("b.jpg")}});
  commit("t1");
  // Letter case only, interrupted at the staging name, not committed.
  RelocationPlan back = journal("t2", {{file("C.jpg"), file("c.jpg")}}, "C.jpg");
  // Only the staging name holds the file. There is no marker for t2, so it returns to C.jpg, in
  // its old letter case.
  write_file(staging(back, 0), "c");

  auto d = diagnose();
  ASSERT_EQ(d.size(), 2u);
  // Entries are matched by id because the test doesn't rely on the order of the diagnosis.
  for (const auto& one : d) {
    if (one.transaction_id == "t1") {
      EXPECT_EQ(one.recommended_action, "finalize");
      EXPECT_EQ(one.files.at(0).location, "source");
    } else {
      EXPECT_EQ(one.recommended_action, "rollback");
      EXPECT_EQ(one.files.at(0).location, "staging");
    }
  }
  auto n = pending_relocation_recovery_error(services().file_io(), root(), pool());
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(fs::exists(file("b.jpg")));
  EXPECT_FALSE(fs::exists(file("a.jpg")));
  EXPECT_TRUE(fs::exists(file("C.jpg")));
  EXPECT_FALSE(fs::exists(file("c.jpg")));
  EXPECT_TRUE(diagnose().empty());
  EXPECT_EQ(markers(), 0);
}

// What killed writers left beside the files a relocation moved, on either side,
// goes with its recovery: the temporaries of those names' writes and the folders'
// restore temporaries, when their writer is gone. A live writer's stays, and so
// does what was written for a name the relocation never moved.
TEST_F(RelocationRecoveryTest, RecoveryTakesWhatDeadWritersLeftBesideTheMovedFiles) {
  write_file(file("a.jpg"), "a");
  write_file(file("a.quillet"), "{}");
  const fs::path other = dir_ / "other";
  journal("t1", {{file("a.jpg"), other / "b.jpg"}, {file("a.quillet"), other / "b.quillet"}});
  commit("t1");
  // The id of a process that has already ended, so temporaries carrying it count as left behind.
  const long dead = test::ended_process_id();
  const std::string uuid = "0b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  // One temporary for a destination name, one for a source name, and one restore temporary in the
  // destination folder.
  const fs::path gone[] = {atomic_write_temp_path(other / "b.quillet", dead, 1),
                           atomic_write_temp_path(file("a.quillet"), dead, 2),
                           other / (".b.jpg.vantorel-recovery-" + uuid + "." + std::to_string(dead) + ".tmp")};
  // The first belongs to this test's own process, which is alive. The second has a dead writer,
  // but z.quillet isn't part of the journal's moves.
  const fs::path kept[] = {atomic_write_temp_path(other / "b.quillet", ::getpid(), 3),
                           atomic_write_temp_path(file("z.quillet"), dead, 4)};
  for (const fs::path& p : gone) write_file(p);
  for (const fs::path& p : kept) write_file(p);

  auto n = pending_relocation_recovery_error(services().file_io(), root(), pool());
  ASSERT_TRUE(n.ok()) << n.error();
  // The count is of transactions, not of files: two members were moved and three temporaries
  // removed, and the result is still 1.
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(fs::exists(other / "b.quillet"));
  for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(RelocationRecoveryTest, ProblemsAreCollectedAndTheJournalsStay) {
  write_file(file("a.jpg"));
  write_file(file("b.jpg"));
  // Files exist at both the source and the destination, so recovery can't tell which one is the
  // member and must not overwrite either.
  journal("amb", {{file("a.jpg"), file("b.jpg")}}, "a.jpg");
  RelocationPlan v2{"v2", {{file("x.jpg"), file("y.jpg")}}};
  // Written by hand because the journal writer produces version 1. The ids agree with each other
  // and with the folder, so the version is the only thing wrong.
  write_file(root() / "v2" / "journal.json",
             R"({"version":2,"transactionId":"v2","createdAtUtc":"c","logicalAssetId":"z","logicalFileName":"x.jpg",)"
             R"("plan":{"transactionId":"v2","moves":[{"source":")" + file("x.jpg").string() +
                 R"(","destination":")" + file("y.jpg").string() + R"("}]}})");
  write_file(file("x.jpg"));
  // A marker without a journal, like the one cleared in the first test. Here it has to stay,
  // because markers are kept while any recovery is incomplete.
  commit("keep");

  auto n = pending_relocation_recovery_error(services().file_io(), root(), pool());
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().starts_with("Asset relocation recovery is incomplete: ")) << n.error();
  // Each problem is prefixed with the journal's logical file name, and the problems are joined
  // with a bar, so one bad journal doesn't hide the next.
  EXPECT_NE(n.error().find("a.jpg: Relocation member exists at multiple paths: " + file("a.jpg").string()),
            std::string::npos);
  EXPECT_NE(n.error().find("x.jpg: unsupported or inconsistent relocation journal"), std::string::npos);
  EXPECT_NE(n.error().find(" | "), std::string::npos);
  EXPECT_TRUE(fs::exists(root() / "amb"));
  EXPECT_TRUE(fs::exists(root() / "v2"));
  EXPECT_EQ(markers(), 1);

  auto d = diagnose();
  ASSERT_EQ(d.size(), 2u);
  for (const auto& one : d) {
    if (one.transaction_id == "amb") {
      EXPECT_EQ(one.files.at(0).location, "ambiguous");
      EXPECT_EQ(one.recommended_action, "blocked");
      EXPECT_EQ(one.errors, std::vector<std::string>{"quillet:recoveryMembersMissing"});
    } else {
      EXPECT_EQ(one.errors, std::vector<std::string>{"quillet:recoveryJournalUnsupported"});
      // The other version stops automatic recovery only. Its moves can still be read, so the
      // diagnosis offers a rollback.
      EXPECT_EQ(one.recommended_action, "rollback");
    }
  }
  // A resolution the user chose acts on the other version.
  ASSERT_TRUE(resolve("v2", "rollback").ok());
  // x.jpg never left its source, so the rollback only has to remove the journal.
  EXPECT_FALSE(fs::exists(root() / "v2"));
  // Retry meets the same ambiguity as automatic recovery and fails with the same reason, here
  // without the file name in front.
  Status retry = resolve("amb", "retry");
  ASSERT_FALSE(retry.ok());
  EXPECT_EQ(retry.error(), "Relocation member exists at multiple paths: " + file("a.jpg").string());
}

TEST_F(RelocationRecoveryTest, ResolutionActions) {
  RelocationPlan done = journal("c1", {{file("a.jpg"), file("b.jpg")}});
  // The member is at its staging name and the marker is set: stopped after the commit, with the
  // last rename still to do.
  write_file(staging(done, 0), "a");
  commit("c1");
  EXPECT_EQ(diagnose().at(0).recommended_action, "finalize");
  EXPECT_EQ(resolve("c1", "rollback").error(), "Rollback is disabled because SQLite committed this relocation.");
  EXPECT_EQ(resolve("c1", "bogus").error(), "quillet:recoveryUnknownAction");
  // Neither refused action may touch the files; the member is still where the stop left it.
  EXPECT_TRUE(fs::exists(staging(done, 0)));
  ASSERT_TRUE(resolve("c1", "finalize").ok());
  EXPECT_TRUE(fs::exists(file("b.jpg")));
  EXPECT_FALSE(fs::exists(root() / "c1"));
  // Finalizing also removes the transaction's marker, once the file is in place and the journal is
  // gone.
  EXPECT_EQ(markers(), 0);

  journal("u1", {{file("c.jpg"), file("d.jpg")}});
  write_file(file("d.jpg"), "c");
  // The file is already at its destination, but without a marker the catalog still names the
  // source, so only a rollback is accepted.
  EXPECT_EQ(resolve("u1", "finalize").error(), "quillet:recoveryNotCommitted");
  EXPECT_TRUE(fs::exists(file("d.jpg")));
  ASSERT_TRUE(resolve("u1", "rollback").ok());
  EXPECT_TRUE(fs::exists(file("c.jpg")));
  EXPECT_FALSE(fs::exists(file("d.jpg")));

  // The id is used as a folder name below the root, so empty ids, dot names, absolute paths and
  // ids with either kind of slash are refused before any lookup.
  for (const char* id : {"", "..", ".", "a/b", "a\\b", "/abs"})
    EXPECT_EQ(resolve(id, "retry").error(), "quillet:recoveryInvalidTransaction") << id;
  // The journal is looked up before the action is checked, so an unknown action on a missing
  // journal reports the journal.
  EXPECT_EQ(resolve("x", "bogus").error(), "Relocation journal was not found: x");
  // The journal agrees with itself, but its transaction id isn't the name of the folder it lies
  // in.
  write_file(root() / "mismatch" / "journal.json",
             R"({"version":1,"transactionId":"other","createdAtUtc":"c","logicalAssetId":"z","logicalFileName":"f",)"
             R"("plan":{"transactionId":"other","moves":[]}})");
  EXPECT_EQ(resolve("mismatch", "retry").error(), "quillet:recoveryJournalMismatch");
}

// This rollback works from the handle alone, without the catalog or the lock, for a caller that
// still holds the journal it wrote. Both members start at their destinations.
TEST_F(RelocationRecoveryTest, RollbackOfAHandleUndoesEveryMove) {
  write_file(file("b.jpg"), "a");
  write_file(file("d.jpg"), "c");
  RelocationPlan plan{"h1", {{file("a.jpg"), file("b.jpg")}, {file("c.jpg"), file("d.jpg")}}};
  auto handle = write_relocation_journal(services().file_io(), root(), "a1", "2 assets", plan, pool().clock().now());
  ASSERT_TRUE(handle.ok()) << handle.error();
  ASSERT_TRUE(complete_relocation_rollback(services().file_io(), *handle).ok());
  EXPECT_TRUE(fs::exists(file("a.jpg")));
  EXPECT_TRUE(fs::exists(file("c.jpg")));
  EXPECT_FALSE(fs::exists(handle->folder));
}

// The same states, recovered through the seam of the services the recovery runs on.
using RelocationRecoverySeamTest = db::testing::RecordingSeam<RelocationRecoveryTest>;

// In the recovery cases journal.json is removed before its folder. A stop between the two leaves a
// folder without a journal, which the next recovery simply clears away. The files' folder is
// flushed before that, so the journal outlives every rename it may be needed for.
TEST_F(RelocationRecoverySeamTest, JournalAndRecoveryStepsReachTheServicesSeamInOrder) {
  using test::FileStep;
  constexpr Durability J = Durability::journal;
  constexpr Durability R = Durability::replace;
  // Only the moves of this plan are used. Each case gives them its own id, since staging names and
  // journal folders are derived from it.
  const RelocationPlan plan_of_a{"", {{file("a.jpg"), file("b.jpg")}}};
  auto plan = [&](const std::string& id) { return RelocationPlan{id, plan_of_a.moves}; };
  struct Case {
    const char* name;
    // The functions run later, in the loop, but the expected steps are computed while the table is
    // built. They can therefore use only paths that follow from the plan, not from files on disk.
    std::function<void()> crash_state;  // what a stop left behind
    std::function<Status()> recover;
    std::vector<FileStep> expected;
  };
  const std::vector<Case> cases = {
      {"the journal itself", [] {},
       [&]() -> Status {
         // The temporary file is flushed before the rename, so the name journal.json never stands
         // for half-written text. The flushes of both folders then make the new names last.
         auto handle = write_relocation_journal(services().file_io(), root(), "a1", "a.jpg", plan("w1"),
                                                pool().clock().now());
         if (!handle) return handle.take_error();
         return ok_status();
       },
       {{"create_folders", root(), J},
        {"create_new_folder", root() / "w1", J},
        {"write", root() / "w1" / "journal.tmp", J},
        {"flush_file", root() / "w1" / "journal.tmp", J},
        {"rename", root() / "w1" / "journal.json", J},
        {"flush_folder", root() / "w1", J},
        {"flush_folder", root(), J}}},
      {"the guard undoes an uncommitted move",
       [&] {
         // The member is at its destination without a marker, so it goes back by way of the
         // staging name: b.jpg, staging, a.jpg.
         write_file(file("b.jpg"), "a");
         journal("u1", plan("u1").moves);
       },
       [&] { return quillet::testing::try_file_mutation(services()); },
       {{"rename_no_replace", staging(plan("u1"), 0), R},
        {"rename_no_replace", file("a.jpg"), R},
        {"flush_folder", dir_ / "photos", J},
        {"remove", root() / "u1" / "journal.json", J},
        {"remove_tree", root() / "u1", J},
        {"flush_folder", root(), J}}},
      {"the guard finishes a committed move",
       [&] {
         // The same two renames in the other direction: the marker sends a.jpg through the staging
         // name to b.jpg.
         write_file(file("a.jpg"), "a");
         journal("c1", plan("c1").moves);
         commit("c1");
       },
       [&] { return quillet::testing::try_file_mutation(services()); },
       {{"rename_no_replace", staging(plan("c1"), 0), R},
        {"rename_no_replace", file("b.jpg"), R},
        {"flush_folder", dir_ / "photos", J},
        {"remove", root() / "c1" / "journal.json", J},
        {"remove_tree", root() / "c1", J},
        {"flush_folder", root(), J}}},
      {"a resolution the user chose",
       [&] {
         journal("r1", plan("r1").moves);
         // Already at the staging name, the member needs a single rename to get back.
         write_file(staging(plan("r1"), 0), "a");
       },
       [&] { return resolve("r1", "rollback"); },
       {{"rename_no_replace", file("a.jpg"), R},
        {"flush_folder", dir_ / "photos", J},
        {"remove", root() / "r1" / "journal.json", J},
        {"remove_tree", root() / "r1", J},
        {"flush_folder", root(), J}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Members left by one case would confuse the next: the committed case ends with b.jpg, and the
    // case after it would then have its member at both the staging name and the destination.
    fs::remove_all(dir_ / "photos");
    c.crash_state();
    // Building the crash state writes a journal through the recorded seam as well, so those steps
    // are dropped before the recovery runs.
    io_->clear();
    Status recovered = c.recover();
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    EXPECT_EQ(io_->file_steps(), c.expected);
    // The first case leaves its journal in place, and the guard in the next case would otherwise
    // have to recover that one too.
    fs::remove_all(root());
  }
}

}  // namespace
}  // namespace quillet::file_changes::relocation_recovery
