#include "file_changes/compound_recovery/compound_write.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "file_changes/compound_recovery/compound_rollback.h"
#include "file_changes/compound_recovery/compound_test_support.h"
#include "media/exiftool/embedded_read.h"
#include "services/event_recorder.h"
#include "sidecars/quillet_sidecar/republish_journal.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::file_changes::compound_recovery {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;

using models::AssetMetadata;
using testing::kBrokenId;
using testing::kEpsId;
using testing::kJpgId;

constexpr const char* kGoodEpsId = "44444444-4444-4444-8444-444444444444";

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

class CompoundWrite : public testing::CompoundFixture {
 protected:
  // The asset ids each entry of the sidecar republish journal names.
  std::vector<std::vector<std::string>> noted_for_republish() {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : sidecars::quillet_sidecar::read_republish_journal(
                             sidecars::quillet_sidecar::sidecar_context(services()).journal)
                             .entries)
      out.push_back(e.asset_ids);
    return out;
  }
};

TEST_F(CompoundWrite, WritesNormalisedMetadataAndRollsBackABrokenAsset) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  const auto eps = testing::make_plain_eps(media_ / "a.eps");
  catalogue(kJpgId, jpg);
  catalogue(kEpsId, eps, models::AssetType::Vector);
  // A second logical asset whose JPEG is random bytes: ExifTool cannot write it.
  test::write_bytes(media_ / "c.jpg", test::random_bytes(64));
  const auto good_eps = testing::make_plain_eps(media_ / "c.eps");
  test::exiftool_set(good_eps, {"-XMP-dc:Title=Old C"});
  catalogue(kBrokenId, media_ / "c.jpg");
  catalogue(kGoodEpsId, good_eps, models::AssetType::Vector);
  commit(AssetMetadata{kBrokenId, "Committed C", "", {"c"}});

  const auto assets = load({kJpgId, kBrokenId});
  ASSERT_EQ(assets.size(), 2u);
  const std::string broken_name = assets[1].file_name;
  auto outcome = write_compound_metadata(
      services(), assets,
      {AssetMetadata{assets[0].id, " Sunset ", "", {"Sky", "sea", "sky"}},
       AssetMetadata{assets[1].id, "Sunset", "", {"x"}}, AssetMetadata{"missing-id", "", "", {}}});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->written, 1u);
  const std::vector<std::string>& messages = outcome->messages;
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "missing-id: logical asset is missing from the catalog.");
  EXPECT_TRUE(contains(messages, broken_name + ": direct write was not verified for every compound member."))
      << ::testing::PrintToString(messages);
  for (const std::string& m : messages) EXPECT_EQ(m.find("portable sidecar"), std::string::npos) << m;

  const AssetMetadata expected{"", "Sunset", "", {"Sky", "sea"}};
  for (const char* id : {kJpgId, kEpsId}) {
    AssetMetadata got = committed(id);
    got.asset_id.clear();
    EXPECT_EQ(got, expected) << id;
  }
  auto in_files = media::exiftool::read_embedded_metadata(services().tools(), {test::asset("j", jpg), test::asset("e", eps)});
  ASSERT_TRUE(in_files.ok()) << in_files.error();
  for (const media::exiftool::AssetEmbeddedMetadata& file : *in_files) {
    EXPECT_EQ(file.metadata.title, "Sunset") << file.id;
    EXPECT_EQ(file.metadata.keywords, (std::vector<std::string>{"Sky", "sea"})) << file.id;
  }
  EXPECT_EQ(test::exiftool_print(good_eps, "-XMP:Title"), "Old C");
  EXPECT_EQ(committed(kBrokenId).title, "Committed C");
  EXPECT_TRUE(transaction_folders().empty());
  EXPECT_EQ(marker_count(), 0);
  EXPECT_EQ(db::testing::int_of(db_, std::string("SELECT file_size FROM assets WHERE id='") + kJpgId + "'"),
            static_cast<std::int64_t>(fs::file_size(jpg)));
}

TEST_F(CompoundWrite, NothingResolvedRunsNothingAndAPendingRecoveryRefuses) {
  services().tools() = test::tools_without_exiftool();
  auto outcome = write_compound_metadata(services(), {}, {AssetMetadata{"nope", "t", "", {}}});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->messages, std::vector<std::string>{"nope: logical asset is missing from the catalog."});
  EXPECT_EQ(outcome->written, 0u);

  fs::create_directories(recovery_root() / "t");
  test::write_text(recovery_root() / "t" / "journal.json", "[");
  outcome = write_compound_metadata(services(), {}, {AssetMetadata{"nope", "t", "", {}}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().rfind("Filesystem mutation is blocked by metadata recovery: ", 0), 0u)
      << outcome.error();
}

TEST_F(CompoundWrite, StripJournalKeepsByteCopiesOfVideoAssetsAndReportsPreparing) {
  const auto mp4 = test::make_mp4(media_ / "v.mp4");
  const auto jpg = test::make_jpeg(media_ / "p.jpg");
  catalogue(kJpgId, mp4, models::AssetType::Video);
  catalogue(kEpsId, jpg);
  const test::EventRecorder progress(services().events(), {"metadata-strip-progress"});

  const auto assets = load({kJpgId, kEpsId});
  ASSERT_EQ(assets.size(), 2u);
  const ResolvedGroups resolved =
      resolve_compound_members(assets, {AssetMetadata{assets[0].id, "", "", {}}, AssetMetadata{assets[1].id, "", "", {}}});
  PreviousMetadata previous;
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
  EXPECT_EQ(video_journal->exact_file_backups, (std::vector<ExactFileBackup>{{kJpgId, mp4.string(), "member-0.bin"}}));
  EXPECT_TRUE(read_recovery_journal(journal->at(kEpsId).transaction_dir)->exact_file_backups.empty());

  // A strip that damaged the video: the rollback puts its bytes back.
  const std::string original = test::read_file(mp4);
  test::write_bytes(mp4, "damaged");
  auto rolled = rollback_compound_journal_at(services(), video_dir);
  ASSERT_TRUE(rolled.ok()) << rolled.error();
  EXPECT_TRUE(rolled->empty());
  EXPECT_EQ(test::read_file(mp4), original);
  EXPECT_FALSE(fs::exists(video_dir));
  for (const auto& e : fs::directory_iterator(media_))
    EXPECT_EQ(e.path().filename().string().find(".vantorel-recovery-"), std::string::npos) << e.path();
}

TEST_F(CompoundWrite, FailedCatalogCommitPutsTheFilesBack) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  test::exiftool_set(jpg, {"-XMP-dc:Title=Old"});
  catalogue(kJpgId, jpg);
  commit(AssetMetadata{kJpgId, "Committed", "", {}});
  db::testing::exec_ok(db_,
                       "CREATE TRIGGER refuse_marker BEFORE INSERT ON compound_transaction_commits "
                       "BEGIN SELECT RAISE(ABORT, 'marker refused'); END");

  auto outcome = write_compound_metadata(services(), load({kJpgId}), {AssetMetadata{kJpgId, "New", "", {}}});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->written, 0u);
  ASSERT_EQ(outcome->messages.size(), 1u) << ::testing::PrintToString(outcome->messages);
  EXPECT_EQ(outcome->messages[0].rfind("Catalog transaction failed: ", 0), 0u) << outcome->messages[0];
  EXPECT_NE(outcome->messages[0].find("marker refused"), std::string::npos) << outcome->messages[0];
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "Old");
  EXPECT_EQ(committed(kJpgId).title, "Committed");
  EXPECT_EQ(marker_count(), 0);
  EXPECT_TRUE(transaction_folders().empty());
  // Nothing committed, nothing left to republish.
  EXPECT_TRUE(noted_for_republish().empty());
}

// The logical asset is noted for its sidecar before the commit, so that a stop
// right after it leaves the sidecar to the next start; a sidecar that cannot be
// written then keeps it noted, and the asset still counts as written.
TEST_F(CompoundWrite, TheSidecarIsNotedBeforeTheCommitAndStaysNotedWhenItCannotBeWritten) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  catalogue(kJpgId, jpg);
  const auto jpg_b = test::make_jpeg(media_ / "b.jpg");
  catalogue(kEpsId, jpg_b);
  // Written by a newer program: never replaced.
  test::write_text(media_ / "b.quillet", "{\"version\":2}");
  std::vector<std::vector<std::string>> at_commit;
  services().shared<sidecars::quillet_sidecar::RepublishJournalState>().after_commit = [&] {
    at_commit = noted_for_republish();
  };
  auto outcome = write_compound_metadata(services(), load({kJpgId, kEpsId}),
                                         {AssetMetadata{kJpgId, "New", "", {}}, AssetMetadata{kEpsId, "New", "", {}}});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->written, 2u);
  EXPECT_EQ(outcome->messages, std::vector<std::string>{"b.jpg: portable sidecar: quillet:profileNewer|" +
                                                        (media_ / "b.quillet").string()});
  std::vector<std::string> both{kJpgId, kEpsId};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(at_commit, std::vector<std::vector<std::string>>{both});
  EXPECT_EQ(noted_for_republish(), std::vector<std::vector<std::string>>{{kEpsId}});
  EXPECT_EQ(committed(kEpsId).title, "New");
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
    if (name == "d") continue;
    const fs::path dir = recovery_root() / ("tx-" + name);
    if (name == "b") {
      test::write_text(dir, "not a folder");
    } else {
      fs::create_directories(dir);
      test::write_text(dir / "journal.json", "{}");
    }
    journal.emplace(groups[i].asset.id, CompoundTransaction{dir, "tx-" + name});
    add_marker("tx-" + name);
  }
  std::vector<const CompoundGroup*> written;
  for (const CompoundGroup& g : groups) written.push_back(&g);

  std::vector<std::string> messages;
  finish_compound_transaction(services().file_io(), pool(), written, journal, messages);
  EXPECT_EQ(messages, std::vector<std::string>{"b.jpg: recovery journal cleanup: " +
                                               (recovery_root() / "tx-b").string() + " is not a directory"});
  EXPECT_EQ(transaction_folders(), std::vector<fs::path>{recovery_root() / "tx-b"});
  EXPECT_EQ(db::testing::rows_of(db_, "SELECT transaction_id FROM compound_transaction_commits"),
            std::vector<std::string>{"tx-b"});

  // A catalog that refuses the deletion: every group whose folder went says so, in order.
  fs::remove(recovery_root() / "tx-b");
  for (const char* name : {"a", "c"}) {
    fs::create_directories(recovery_root() / (std::string("tx-") + name));
    add_marker(std::string("tx-") + name);
  }
  db::testing::exec_ok(db_,
                       "CREATE TRIGGER keep_marker BEFORE DELETE ON compound_transaction_commits "
                       "BEGIN SELECT RAISE(ABORT, 'marker kept'); END");
  messages.clear();
  finish_compound_transaction(services().file_io(), pool(), written, journal, messages);
  ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string name(1, "abc"[i]);
    EXPECT_EQ(messages[i].rfind(name + ".jpg: recovery commit-marker cleanup: ", 0), 0u) << messages[i];
    EXPECT_NE(messages[i].find("marker kept"), std::string::npos) << messages[i];
  }
  EXPECT_TRUE(transaction_folders().empty());
  EXPECT_EQ(marker_count(), 3);
}

}  // namespace
}  // namespace quillet::file_changes::compound_recovery
