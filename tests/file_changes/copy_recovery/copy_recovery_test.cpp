// The recovery run over hand-made copy transactions in every state a stopped copy
// can leave, over a real catalog and real files.

#include "file_changes/copy_recovery/copy_recovery.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/committed.h"
#include "file_changes/copy_recovery/copy_journal.h"
#include "lib/atomic_write.h"
#include "lib/json/codec.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"

namespace quillet::file_changes::copy_recovery {
namespace {

namespace fs = std::filesystem;
using namespace quillet::db::testing;

// Sidecars name their assets by UUID.
constexpr const char* kSource = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kBlankCopy = "00000000-0000-4000-8000-00000000000b";

class CopyRecoveryTest : public AssetRepositoryFixture {
 protected:
  fs::path recovery_dir() const { return services_->profile().copy_recovery_dir(); }
  fs::path photos() const { return dir_ / "photos"; }
  fs::path copies() const { return dir_ / "copies"; }
  // A copy transaction of `files` (destination name, staging name) from src.jpg.
  fs::path transaction(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files,
                       bool staged, const fs::path& into = {}) {
    const fs::path to = into.empty() ? copies() : into;
    CopyJournal journal;
    journal.transaction_id = id;
    journal.created_at_utc = "2024-01-01T00:00:00.000Z";
    journal.destination_folder = to.string();
    for (const auto& [name, staging] : files) {
      journal.files.push_back({(photos() / "src.jpg").string(), (to / name).string(), (to / staging).string()});
      journal.copies.push_back({kSource, (to / name).string()});
    }
    const fs::path folder = recovery_dir() / id;
    test::write_text(folder / "journal.json", *json::try_to_json_pretty(journal));
    if (staged) test::write_text(folder / "staged.marker", id);
    return folder;
  }
  std::string title_at(const fs::path& path) {
    auto row = db::find_asset_by_path(pool(), path.native());
    if (!row || !*row) return "<no row>";
    return ok(db::load_committed_metadata(pool(), (*row)->id)).title;
  }
};

// A stop before every staging file was on the disk is undone; one after it is
// finished: staged files go in place, every copy in place (a copy catalogued blank
// too) gets the source's metadata, once, a name another hand took meanwhile is left
// to it, a destination folder taken away leaves nothing to do, and what the killed
// writer left beside the copies goes.
TEST_F(CopyRecoveryTest, UndoesAnUnstagedCopyAndFinishesAStagedOne) {
  test::write_text(photos() / "src.jpg", "jpeg");
  save({asset_at(kSource, photos().string(), (photos() / "src.jpg").string())});
  ASSERT_TRUE(db::commit_file_metadata(pool(), services().shared<db::CommittedKeywordsRevision>(),
                                       {{kSource, "Sunrise", "Over the sea", {"sun"}}}, {})
                  .ok());
  fs::create_directories(recovery_dir() / "no-journal");
  test::write_text(copies() / ".quillet-copy-a.tmp", "jpeg");
  test::write_text(copies() / ".quillet-copy-b.tmp", "jpeg");
  test::write_text(copies() / ".quillet-copy-c.tmp", "jpeg");
  test::write_text(copies() / "b.jpg", "jpeg");  // placed, and catalogued blank
  save({asset_at(kBlankCopy, copies().string(), (copies() / "b.jpg").string())});
  test::write_text(copies() / "c.jpg", "mine");  // another hand's
  transaction("staged", {{"a.jpg", ".quillet-copy-a.tmp"}, {"b.jpg", ".quillet-copy-gone.tmp"},
                         {"c.jpg", ".quillet-copy-c.tmp"}}, true);
  transaction("unstaged", {{"u.jpg", ".quillet-copy-b.tmp"}}, false);
  // The user took the whole destination folder away meanwhile.
  transaction("folder-gone", {{"g.jpg", ".quillet-copy-g.tmp"}}, true, dir_ / "gone");
  const long dead = test::ended_process_id();
  const std::string uuid = "0b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  const fs::path dead_temps[] = {copies() / ("a.quillet." + std::to_string(dead) + ".4.tmp"),
                                 copies() / (".quillet-copy-" + uuid + "." + std::to_string(dead) + ".tmp")};
  const fs::path live_temp = copies() / (".quillet-copy-" + uuid + "." + std::to_string(::getpid()) + ".tmp");
  for (const fs::path& temp : dead_temps) test::write_text(temp, "left");
  test::write_text(live_temp, "writing");

  EXPECT_EQ(ok(finish_copy_recovery(services())), 4u);
  EXPECT_TRUE(fs::is_empty(recovery_dir()));
  EXPECT_EQ(title_at(copies() / "a.jpg"), "Sunrise");
  EXPECT_EQ(title_at(copies() / "b.jpg"), "Sunrise");
  EXPECT_EQ(ok(db::find_asset_by_path(pool(), (copies() / "b.jpg").native()))->id, kBlankCopy);
  EXPECT_EQ(test::read_text(copies() / "c.jpg"), "mine");
  EXPECT_EQ(title_at(copies() / "c.jpg"), "<no row>");
  EXPECT_FALSE(fs::exists(copies() / "u.jpg"));
  EXPECT_TRUE(fs::is_regular_file(copies() / "a.quillet"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(copies())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{live_temp.filename().string(), "a.jpg", "a.quillet", "b.jpg",
                                            "b.quillet", "c.jpg"}));
}

}  // namespace
}  // namespace quillet::file_changes::copy_recovery
