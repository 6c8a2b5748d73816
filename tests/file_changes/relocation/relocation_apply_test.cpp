// Relocations carried out inside a file mutation, watched through the seam of the
// services the mutation was begun on: the journal, the files' moves through their
// staging names, and the journal's removal, in the order a crash test cuts them.

#include "file_changes/relocation/relocation_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "file_changes/relocation_recovery/relocation_staging.h"
#include "support/file_mutation.h"
#include "support/recording_file_io.h"

namespace quillet::file_changes::relocation {
namespace {

namespace fs = std::filesystem;
using namespace quillet::db::testing;
using test::FileStep;

constexpr Durability kJournal = Durability::journal;
constexpr Durability kReplace = Durability::replace;

class RelocationApplySeamTest : public db::testing::RecordingSeam<AssetRepositoryFixture> {
 protected:
  fs::path photos() const { return dir_ / "photos"; }
  fs::path recovery_root() const { return services_->profile().relocation_recovery_dir(); }
  models::Asset file_asset(const std::string& id, const std::string& name) {
    fs::create_directories(photos() / "out");
    std::ofstream(photos() / name) << id;
    return asset_at(id, photos().string(), (photos() / name).string());
  }
  // The journal's steps for the transaction folder `folder`.
  std::vector<FileStep> journal_written(const fs::path& folder) const {
    return {{"create_folders", recovery_root(), kJournal},
            {"create_new_folder", folder, kJournal},
            {"write", folder / "journal.tmp", kJournal},
            {"flush_file", folder / "journal.tmp", kJournal},
            {"rename", folder / "journal.json", kJournal},
            {"flush_folder", folder, kJournal},
            {"flush_folder", recovery_root(), kJournal}};
  }
  static fs::path staging(const fs::path& source, const std::string& transaction, int index) {
    return source.parent_path() / (".vantorel-relocate-" + transaction + "-" + std::to_string(index) + ".tmp");
  }

};

TEST_F(RelocationApplySeamTest, JournalMovesAndRemovalReachTheMutationsSeamInOrder) {
  struct Case {
    const char* name;
    std::function<Status(const FileMutation&)> run;
    bool succeeds;
    // The steps between the journal and its removal, given the transaction id: the
    // moves (rename_no_replace targets), the flush of the folders they renamed in,
    // and the moves back of a batch that goes back.
    std::function<std::vector<FileStep>(const std::string&)> moves;
  };
  const std::vector<Case> cases = {
      {"one asset moved",
       [&](const FileMutation& mutation) -> Status {
         save({file_asset("a", "one.jpg")});
         io_->clear();
         QTRY(relocate_single_asset(mutation, pool(), recovery_root(),
                                    RelocateAssetRequest{"a", (photos() / "out").string(), "moved"}));
         return ok_status();
       },
       true,
       [&](const std::string& t) {
         return std::vector<FileStep>{{"rename_no_replace", staging(photos() / "one.jpg", t, 0), kReplace},
                                      {"rename_no_replace", photos() / "out" / "moved.jpg", kReplace},
                                      {"flush_folder", photos(), kJournal},
                                      {"flush_folder", photos() / "out", kJournal}};
       }},
      {"a batch the catalog refuses goes back",
       [&](const FileMutation& mutation) -> Status {
         save({file_asset("b", "two.jpg"), file_asset("c", "three.png")});
         auto entries = plan_relocation_moves(pool(), {{"b", "c"}, (photos() / "out").string(), "x"});
         if (!entries) return entries.take_error();
         io_->clear();
         QTRY(apply_relocation_batch(mutation, pool(), recovery_root(), std::move(*entries)));
         return ok_status();
       },
       false,
       [&](const std::string& t) {
         const fs::path two = photos() / "two.jpg";
         const fs::path three = photos() / "three.png";
         const fs::path x_jpg = photos() / "out" / "x.jpg";
         const fs::path x_png = photos() / "out" / "x.png";
         // Out of the way, into place, flushed there, then back in reverse order,
         // flushed again before the journal goes.
         std::vector<FileStep> steps;
         for (const fs::path& target : {staging(two, t, 0), staging(three, t, 1), x_jpg, x_png})
           steps.push_back({"rename_no_replace", target, kReplace});
         steps.push_back({"flush_folder", photos(), kJournal});
         steps.push_back({"flush_folder", photos() / "out", kJournal});
         for (const fs::path& target : {staging(three, t, 1), three, staging(two, t, 0), two})
           steps.push_back({"rename_no_replace", target, kReplace});
         steps.push_back({"flush_folder", photos(), kJournal});
         steps.push_back({"flush_folder", photos() / "out", kJournal});
         return steps;
       }},
      {"a batch that meets a file at a destination goes back",
       [&](const FileMutation& mutation) -> Status {
         save({file_asset("d", "four.jpg"), file_asset("e", "five.jpg")});
         auto entries = plan_relocation_moves(pool(), {{"d", "e"}, (photos() / "out").string(), "{name}-b"});
         if (!entries) return entries.take_error();
         const fs::path placed = photos() / "out" / "five-b.jpg";
         io_->clear();
         io_->before_each_step([placed](const FileStep& step) {
           if (step.op == "rename_no_replace" && step.path == placed) std::ofstream(placed) << "someone else's";
         });
         Result<RelocateAssetsResult> moved =
             apply_relocation_batch(mutation, pool(), recovery_root(), std::move(*entries));
         io_->before_each_step({});
         QTRY(moved);
         return ok_status();
       },
       false,
       [&](const std::string& t) {
         const fs::path four = photos() / "four.jpg";
         const fs::path five = photos() / "five.jpg";
         // The second move meets the file; the first comes back from its
         // destination, each goes back to its source, and that reaches the disk
         // before the journal goes.
         std::vector<FileStep> steps;
         for (const fs::path& target : {staging(four, t, 0), staging(five, t, 1), photos() / "out" / "four-b.jpg",
                                        photos() / "out" / "five-b.jpg", staging(four, t, 0), five, four})
           steps.push_back({"rename_no_replace", target, kReplace});
         steps.push_back({"flush_folder", photos(), kJournal});
         steps.push_back({"flush_folder", photos() / "out", kJournal});
         return steps;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileMutation mutation = quillet::testing::begun_file_mutation(services());
    Status run = c.run(mutation);
    EXPECT_EQ(run.ok(), c.succeeds) << (run.ok() ? "" : run.error());
    // The steps after the recovery guard let the mutation begin: what a relocation
    // does to files.
    const std::vector<FileStep> steps = io_->file_steps();
    ASSERT_GE(steps.size(), 2u);
    const fs::path folder = steps[1].path;
    ASSERT_EQ(folder.parent_path(), recovery_root());
    std::vector<FileStep> expected = journal_written(folder);
    for (FileStep& step : c.moves(folder.filename().string())) expected.push_back(std::move(step));
    expected.push_back({"remove", folder / "journal.json", kJournal});
    expected.push_back({"remove_tree", folder, kJournal});
    expected.push_back({"flush_folder", recovery_root(), kJournal});
    EXPECT_EQ(steps, expected);
    EXPECT_FALSE(fs::exists(folder));
  }
}

}  // namespace
}  // namespace quillet::file_changes::relocation
