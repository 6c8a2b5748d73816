// The direct compound write over a real catalog, real files and the real ExifTool:
// which logical assets end written and committed, which are put back, and why.

#include "metadata/metadata_files/metadata_writes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "file_changes/compound_recovery/compound_test_support.h"
#include "lib/never_stopped.h"
#include "media/exiftool/embedded_read.h"
#include "sidecars/quillet_sidecar/republish_journal.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::metadata::metadata_files {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;
using file_changes::compound_recovery::testing::kBrokenId;
using file_changes::compound_recovery::testing::kEpsId;
using file_changes::compound_recovery::testing::kJpgId;
using models::AssetMetadata;

// Id of the EPS that lies beside the broken JPEG and forms one logical asset with it.
constexpr const char* kOtherEpsId = "44444444-4444-4444-8444-444444444444";

// Compares whole messages, so a text that is merely part of a longer one does not count.
bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Adds a view of the sidecar republish journal to the shared fixture, which provides the catalog,
// the media folder and the recovery checks. The tests use it to see which assets are still waiting
// for their sidecar.
class CompoundMetadataWrite : public file_changes::compound_recovery::testing::CompoundFixture {
 protected:
  // The asset ids each entry of the sidecar republish journal names.
  std::vector<std::vector<std::string>> noted_for_republish() {
    // The journal is read afresh on each call, so the result shows its state at that moment, even
    // from within a commit hook.
    std::vector<std::vector<std::string>> out;
    for (const auto& e : sidecars::quillet_sidecar::read_republish_journal(
                             sidecars::quillet_sidecar::sidecar_context(services()).journal)
                             .entries)
      out.push_back(e.asset_ids);
    return out;
  }
};

TEST_F(CompoundMetadataWrite, WritesNormalisedMetadataAndRollsBackABrokenAsset) {
  // The JPEG and the EPS share the name "a" and are two members of one logical asset; a write
  // addressed to the JPEG's id must reach both.
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  const auto eps = file_changes::compound_recovery::testing::make_plain_eps(media_ / "a.eps");
  catalogue(kJpgId, jpg);
  catalogue(kEpsId, eps, models::AssetType::Vector);
  // A second logical asset whose JPEG is random bytes: ExifTool cannot write it.
  test::write_bytes(media_ / "c.jpg", test::random_bytes(64));
  const auto good_eps = file_changes::compound_recovery::testing::make_plain_eps(media_ / "c.eps");
  // Gives the healthy member a title of its own, so that the check after the rollback can tell a
  // restored file from one that was left with the new title.
  test::exiftool_set(good_eps, {"-XMP-dc:Title=Old C"});
  catalogue(kBrokenId, media_ / "c.jpg");
  catalogue(kOtherEpsId, good_eps, models::AssetType::Vector);
  commit(AssetMetadata{kBrokenId, "Committed C", "", {"c"}});

  const auto assets = load({kJpgId, kBrokenId});
  ASSERT_EQ(assets.size(), 2u);
  // Index 1 is taken as the broken asset, so the records must come back in the order the ids were
  // asked for.
  const std::string broken_name = assets[1].file_name;
  // The input is deliberately untidy: spaces around the title, and "sky" repeating "Sky" in
  // another letter case. One id has no loaded asset.
  auto outcome = write_compound_metadata(
      services(), assets,
      {AssetMetadata{assets[0].id, " Sunset ", "", {"Sky", "sea", "sky"}},
       AssetMetadata{assets[1].id, "Sunset", "", {"x"}}, AssetMetadata{"missing-id", "", "", {}}});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // Success is counted per logical asset, so the two files written for "a" make 1.
  EXPECT_EQ(outcome->success_count, 1u);
  const std::vector<std::string>& messages = outcome->errors;
  ASSERT_FALSE(messages.empty());
  // The unresolved id is reported ahead of the failures from the write itself.
  EXPECT_EQ(messages.front(), "missing-id: logical asset is missing from the catalog.");
  EXPECT_TRUE(contains(messages, broken_name + ": direct write was not verified for every compound member."))
      << ::testing::PrintToString(messages);
  for (const std::string& m : messages) EXPECT_EQ(m.find("portable sidecar"), std::string::npos) << m;

  // The title is trimmed and the later "sky" dropped in favour of the first spelling. The id is
  // left empty because the loop clears it before comparing, which lets one value serve both
  // members.
  const AssetMetadata expected{"", "Sunset", "", {"Sky", "sea"}};
  for (const char* id : {kJpgId, kEpsId}) {
    AssetMetadata got = committed(id);
    got.asset_id.clear();
    EXPECT_EQ(got, expected) << id;
  }
  // Reads the files themselves, since the catalog alone would not show that both members were
  // written.
  auto in_files = media::exiftool::read_embedded_metadata(services().tools(), {test::asset("j", jpg), test::asset("e", eps)}, never_stopped());
  ASSERT_TRUE(in_files.ok()) << in_files.error();
  for (const media::exiftool::AssetEmbeddedMetadata& file : *in_files) {
    EXPECT_EQ(file.metadata.title, "Sunset") << file.id;
    EXPECT_EQ(file.metadata.keywords, (std::vector<std::string>{"Sky", "sea"})) << file.id;
  }
  // The EPS could be written, yet it goes back to its old title because its JPEG partner failed: a
  // logical asset is written as a whole or not at all.
  EXPECT_EQ(test::exiftool_print(good_eps, "-XMP:Title"), "Old C");
  EXPECT_EQ(committed(kBrokenId).title, "Committed C");
  // Neither a transaction folder nor a commit marker may be left behind, whether the asset was
  // committed or rolled back.
  EXPECT_TRUE(transaction_folders().empty());
  EXPECT_EQ(marker_count(), 0);
  // Embedding metadata changes the file, so the catalog has to hold the size after the write, not
  // the one from cataloguing.
  EXPECT_EQ(db::testing::int_of(db_, std::string("SELECT file_size FROM assets WHERE id='") + kJpgId + "'"),
            static_cast<std::int64_t>(fs::file_size(jpg)));
}

TEST_F(CompoundMetadataWrite, NothingResolvedRunsNothingAndAPendingRecoveryRefuses) {
  // With no ExifTool available, a successful outcome shows that the tool is not needed when no id
  // resolves.
  services().tools() = test::tools_without_exiftool();
  auto outcome = write_compound_metadata(services(), {}, {AssetMetadata{"nope", "t", "", {}}});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->errors, std::vector<std::string>{"nope: logical asset is missing from the catalog."});
  EXPECT_EQ(outcome->success_count, 0u);

  // An unfinished JSON text as journal stands for a recovery that is still open. The same call
  // that succeeded above now fails as a whole, even though it would write nothing.
  fs::create_directories(recovery_root() / "t");
  test::write_text(recovery_root() / "t" / "journal.json", "[");
  outcome = write_compound_metadata(services(), {}, {AssetMetadata{"nope", "t", "", {}}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().rfind("Filesystem mutation is blocked by metadata recovery: ", 0), 0u)
      << outcome.error();
}

TEST_F(CompoundMetadataWrite, FailedCatalogCommitPutsTheFilesBack) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  // The file and the catalog start with different titles, so the checks at the end can tell that
  // each got its own earlier value back.
  test::exiftool_set(jpg, {"-XMP-dc:Title=Old"});
  catalogue(kJpgId, jpg);
  commit(AssetMetadata{kJpgId, "Committed", "", {}});
  // The trigger refuses the commit marker, which makes the catalog transaction fail for a reason
  // that has nothing to do with the files.
  db::testing::exec_ok(db_,
                       "CREATE TRIGGER refuse_marker BEFORE INSERT ON compound_transaction_commits "
                       "BEGIN SELECT RAISE(ABORT, 'marker refused'); END");

  auto outcome = write_compound_metadata(services(), load({kJpgId}), {AssetMetadata{kJpgId, "New", "", {}}});
  // The call itself succeeds: a failed commit is reported in the error list with a success count
  // of 0.
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->success_count, 0u);
  ASSERT_EQ(outcome->errors.size(), 1u) << ::testing::PrintToString(outcome->errors);
  EXPECT_EQ(outcome->errors[0].rfind("Catalog transaction failed: ", 0), 0u) << outcome->errors[0];
  EXPECT_NE(outcome->errors[0].find("marker refused"), std::string::npos) << outcome->errors[0];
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
TEST_F(CompoundMetadataWrite, TheSidecarIsNotedBeforeTheCommitAndStaysNotedWhenItCannotBeWritten) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  catalogue(kJpgId, jpg);
  const auto jpg_b = test::make_jpeg(media_ / "b.jpg");
  // The EPS id serves here for a second JPEG. Its different base name makes it a logical asset of
  // its own.
  catalogue(kEpsId, jpg_b);
  // Written by a newer program: never replaced.
  test::write_text(media_ / "b.quillet", "{\"version\":2}");
  std::vector<std::vector<std::string>> at_commit;
  // The hook captures the journal as it stands at the commit, before the sidecars are dealt with.
  // It refers to the local at_commit, which must outlive the write.
  services().shared<sidecars::quillet_sidecar::RepublishJournalState>().after_commit = [&] {
    at_commit = noted_for_republish();
  };
  auto outcome = write_compound_metadata(services(), load({kJpgId, kEpsId}),
                                         {AssetMetadata{kJpgId, "New", "", {}}, AssetMetadata{kEpsId, "New", "", {}}});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // The failed sidecar appears in the error list but does not lower the count, because the file
  // and the catalog were written.
  EXPECT_EQ(outcome->success_count, 2u);
  EXPECT_EQ(outcome->errors, std::vector<std::string>{"b.jpg: portable sidecar: quillet:profileNewer|" +
                                                        (media_ / "b.quillet").string()});
  std::vector<std::string> both{kJpgId, kEpsId};
  // The journal entry lists its ids in sorted order, so the expected list is sorted too.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(at_commit, std::vector<std::vector<std::string>>{both});
  // The entry shrinks to the asset whose sidecar is still owed; the one that was published is no
  // longer named.
  EXPECT_EQ(noted_for_republish(), std::vector<std::vector<std::string>>{{kEpsId}});
  EXPECT_EQ(committed(kEpsId).title, "New");
}

}  // namespace
}  // namespace quillet::metadata::metadata_files
