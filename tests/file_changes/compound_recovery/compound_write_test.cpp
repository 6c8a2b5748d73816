/*
 * Runs the strip journal and the finishing step against a real temporary catalog and media folder.
 * The first test opens a journal for a video and a JPEG, damages the video and rolls it back from
 * the journal folder alone. The second calls the finishing step twice on the same groups, first
 * with a folder that cannot be removed, then with a catalog that refuses to delete markers. The
 * second call builds on what the first left behind, so the order of the steps matters.
 */
#include "file_changes/compound_recovery/compound_write.h"

#include <gtest/gtest.h>

#include "file_changes/compound_recovery/compound_rollback.h"
#include "file_changes/compound_recovery/compound_test_support.h"
#include "services/event_recorder.h"
#include "support/file_mode.h"

namespace quillet::file_changes::compound_recovery {
namespace {

namespace fs = std::filesystem;

using models::AssetMetadata;
using testing::kEpsId;
using testing::kJpgId;

class CompoundWrite : public testing::CompoundFixture {};

TEST_F(CompoundWrite, StripJournalKeepsByteCopiesOfVideoAssetsAndReportsPreparing) {
  const auto mp4 = test::make_mp4(media_ / "v.mp4");
  const auto jpg = test::make_jpeg(media_ / "p.jpg");
  catalogue(kJpgId, mp4, models::AssetType::Video);
  // The id is just a second valid UUID here; the asset is a JPEG despite the constant's name.
  catalogue(kEpsId, jpg);
  // Has to exist before the journal is opened, since the events checked below are sent during that
  // call.
  const test::EventRecorder progress(services().events(), {"metadata-strip-progress"});

  const auto assets = load({kJpgId, kEpsId});
  ASSERT_EQ(assets.size(), 2u);
  const ResolvedGroups resolved =
      resolve_compound_members(assets, {AssetMetadata{assets[0].id, "", "", {}}, AssetMetadata{assets[1].id, "", "", {}}});
  PreviousMetadata previous;
  // Every member of every group gets an entry with empty metadata, keyed by its own id.
  for (const auto& g : resolved.groups)
    for (const auto& m : g.members) previous[m.id] = AssetMetadata{m.id, "", "", {}};
  auto journal = begin_compound_strip_journal(services(), resolved.groups, previous);
  ASSERT_TRUE(journal.ok()) << journal.error();
  const std::vector<std::string> payloads = progress.payloads();
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_NE(payloads[0].find("\"phase\":\"preparing\""), std::string::npos) << payloads[0];
  EXPECT_NE(payloads[2].find("\"currentFile\":\"p.jpg\""), std::string::npos) << payloads[2];

  const fs::path video_dir = journal->at(kJpgId).transaction_dir;
  auto video_journal = read_recovery_journal(video_dir);
  ASSERT_TRUE(video_journal.ok());
  // The file is still untouched here, so its mode and identity read now must equal those the
  // journal stored.
  EXPECT_EQ(video_journal->exact_file_backups,
            (std::vector<ExactFileBackup>{
                {kJpgId, mp4.string(), "member-0.bin", test::file_mode(mp4), testing::identity_of(mp4), {}}}));
  EXPECT_TRUE(journal->at(kJpgId).byte_copies);
  EXPECT_TRUE(read_recovery_journal(journal->at(kEpsId).transaction_dir)->exact_file_backups.empty());
  EXPECT_FALSE(journal->at(kEpsId).byte_copies);

  // A strip that damaged the video, as ExifTool writes: the rollback puts its bytes back.
  const std::string original = test::read_file(mp4);
  // The rename gives the path a new inode, so the rollback meets a file whose identity no longer
  // matches the recorded one.
  testing::replace_by_rename(mp4, "damaged");
  auto rolled = rollback_compound_journal_at(services(), video_dir);
  ASSERT_TRUE(rolled.ok()) << rolled.error();
  EXPECT_TRUE(rolled->empty());
  EXPECT_EQ(test::read_file(mp4), original);
  EXPECT_FALSE(fs::exists(video_dir));
  // No leftover recovery file may stay beside the user's media after the rollback.
  for (const auto& e : fs::directory_iterator(media_))
    EXPECT_EQ(e.path().filename().string().find(".vantorel-recovery-"), std::string::npos) << e.path();
}



TEST_F(CompoundWrite, FinishingRemovesEachFolderBeforeItsMarkerAndNamesEveryFailure) {
  // Groups a and c have a transaction folder; b's is a plain file, which is never
  // removed, so its marker stays too; d has no transaction at all.
  std::vector<CompoundGroup> groups(4);
  OpenJournal journal;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::string name(1, static_cast<char>('a' + i));
    groups[i].asset.id = name + "-id";
    groups[i].asset.file_name = name + ".jpg";
    // Skipped before the emplace, so d is passed as written but has no journal entry, and must
    // yield no message.
    if (name == "d") continue;
    const fs::path dir = recovery_root() / ("tx-" + name);
    if (name == "b") {
      test::write_text(dir, "not a folder");
    } else {
      fs::create_directories(dir);
      // Makes the folder non-empty, so removing it has to take its contents too.
      test::write_text(dir / "journal.json", "{}");
    }
    journal.emplace(groups[i].asset.id, CompoundTransaction{dir, "tx-" + name});
    add_marker("tx-" + name);
  }
  // Holds pointers into groups, which must not grow or be reassigned from here on.
  std::vector<const CompoundGroup*> written;
  for (const CompoundGroup& g : groups) written.push_back(&g);

  std::vector<std::string> messages;
  finish_compound_transaction(services().file_io(), pool(), written, journal, messages);
  EXPECT_EQ(messages, std::vector<std::string>{"b.jpg: recovery journal cleanup: " +
                                               (recovery_root() / "tx-b").string() + " is not a directory"});
  // The listing returns any entry under the root, so the plain file tx-b shows up too.
  EXPECT_EQ(transaction_folders(), std::vector<fs::path>{recovery_root() / "tx-b"});
  EXPECT_EQ(db::testing::rows_of(db_, "SELECT transaction_id FROM compound_transaction_commits"),
            std::vector<std::string>{"tx-b"});

  // A catalog that refuses the deletion: every group whose folder went says so, in order.
  fs::remove(recovery_root() / "tx-b");
  // Only a and c need restoring: b's marker survived the first call, so three markers exist again,
  // and b now has no folder at all.
  for (const char* name : {"a", "c"}) {
    fs::create_directories(recovery_root() / (std::string("tx-") + name));
    add_marker(std::string("tx-") + name);
  }
  // Aborts each marker deletion with a text that the messages below must carry.
  db::testing::exec_ok(db_,
                       "CREATE TRIGGER keep_marker BEFORE DELETE ON compound_transaction_commits "
                       "BEGIN SELECT RAISE(ABORT, 'marker kept'); END");
  messages.clear();
  finish_compound_transaction(services().file_io(), pool(), written, journal, messages);
  ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
  // Index 1 gives "b": a folder that is already gone counts as removed, so its marker is tried as
  // well. A result of 0 from rfind means the message starts with that prefix.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string name(1, "abc"[i]);
    EXPECT_EQ(messages[i].rfind(name + ".jpg: recovery commit-marker cleanup: ", 0), 0u) << messages[i];
    EXPECT_NE(messages[i].find("marker kept"), std::string::npos) << messages[i];
  }
  // Folders are gone while all markers remain, which shows the folder goes first and a refused
  // marker does not bring it back.
  EXPECT_TRUE(transaction_folders().empty());
  EXPECT_EQ(marker_count(), 3);
}

}  // namespace
}  // namespace quillet::file_changes::compound_recovery
