// The draft commit over a real catalog, real files and the real ExifTool: which
// logical assets end committed, which keep their drafts, and why.

#include "metadata/metadata_files/draft_commit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "file_changes/compound_recovery/compound_test_support.h"
#include "db/repository/metadata/drafts.h"
#include "file_changes/file_mutation.h"
#include "lib/never_stopped.h"
#include "media/exiftool/embedded_read.h"
#include "services/event_recorder.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::metadata::metadata_files {
namespace {

namespace fs = std::filesystem;
using file_changes::compound_recovery::testing::kBrokenId;
using file_changes::compound_recovery::testing::kEpsId;
using file_changes::compound_recovery::testing::kJpgId;
using db::testing::ok;
using models::AssetMetadata;

// With the three ids from the shared compound support these make six rows, which the test of
// several assets has in the catalog at the same time.
constexpr const char* kGoodEpsId = "44444444-4444-4444-8444-444444444444";
constexpr const char* kGoneId = "55555555-5555-4555-8555-555555555555";
constexpr const char* kBreakId = "66666666-6666-4666-8666-666666666666";

// Tests store drafts, run the commit and then read back files, catalog and remaining drafts, all
// through the one pool and service set of the base fixture.
class DraftCommit : public file_changes::compound_recovery::testing::CompoundFixture {
 protected:
  // The id the catalog gives the logical asset of `id`'s file.
  models::Asset logical(const std::string& id) { return load({id}).at(0); }
  // A failed store is reported without ending the test, so the assertions after it still run.
  void draft(const AssetMetadata& m) { EXPECT_TRUE(ok(db::store_metadata_draft(pool(), m))); }
  // An id without a draft adds no entry, so a committed asset shows up as a shorter list.
  std::vector<AssetMetadata> drafts_of(const std::vector<std::string>& ids) {
    return ok(db::load_metadata_drafts_many(pool(), ids));
  }
  // The command's body: the commit inside a file mutation of its own.
  Result<models::DraftCommitResult> commit_drafts(std::vector<std::string> ids) {
    // An error here goes straight back to the caller and the commit is not run. The mutation is a
    // local, so it stays alive until the commit has returned.
    const file_changes::FileMutation mutation = QTRY(file_changes::begin_file_mutation(services()));
    return commit_metadata_drafts(mutation, services(), std::move(ids));
  }
  // Keeps the payloads of `metadata-save-progress` from now on, in order.
  void record_progress() { progress_.listen(services().events(), {"metadata-save-progress"}); }

  // Stays empty until record_progress() is called, so a test that forgets the call sees no
  // payloads at all.
  test::EventRecorder progress_;
};

// The hook gives a view of the moment between the catalog commit and the publishing of sidecars.
// There the journal must already name the asset while a.quillet does not exist yet; after the call
// both are the other way round.
TEST_F(DraftCommit, CommittedAssetsStayNotedForTheNextStartUntilTheirSidecarsArePublished) {
  catalogue(kJpgId, test::make_jpeg(media_ / "a.jpg"));
  draft({kJpgId, "Sunset", "", {}});
  const fs::path journal = services().profile().sidecar_republish_journal_path();
  std::vector<sidecars::quillet_sidecar::RepublishJournalEntry> at_commit;
  // Starts as true so that a hook that never runs fails the check below instead of passing it.
  bool published_at_commit = true;
  // The lambda writes to locals of this test by reference, so no commit may run it once the body
  // has ended.
  services().shared<sidecars::quillet_sidecar::RepublishJournalState>().after_commit = [&] {
    at_commit = sidecars::quillet_sidecar::testing::republish_journal_on_disk(journal);
    published_at_commit = fs::exists(media_ / "a.quillet");
  };
  // An empty id list means every stored draft, which here is the one of a.jpg.
  auto result = commit_drafts({});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->committed_ids, std::vector<std::string>{kJpgId});
  ASSERT_EQ(at_commit.size(), 1u);
  EXPECT_EQ(at_commit[0].asset_ids, std::vector<std::string>{kJpgId});
  EXPECT_FALSE(published_at_commit);
  EXPECT_TRUE(fs::exists(media_ / "a.quillet"));
  EXPECT_TRUE(sidecars::quillet_sidecar::testing::republish_journal_on_disk(journal).empty());
}

// Four logical assets go into one commit and fail in different ways, to show that a refusal or a
// rollback of one does not stop the others. Only a, whose two members can both be written, ends
// committed.
TEST_F(DraftCommit, CommitsVerifiedAssetsAndKeepsTheDraftsOfTheOthers) {
  // a: a JPEG with an EPS member, committed.
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  const auto eps = file_changes::compound_recovery::testing::make_plain_eps(media_ / "a.eps");
  catalogue(kJpgId, jpg);
  catalogue(kEpsId, eps, models::AssetType::Vector);
  // a.jpg and a.eps form one logical asset, and the draft has to be stored under the id the
  // catalog gives it, so the id is looked up and not assumed.
  const std::string a_id = logical(kJpgId).id;
  // Normalising trims the outer spaces and drops a keyword that differs from an earlier one just
  // in case: "Sky", "sea", "sky" becomes "Sky", "sea", with the first spelling kept.
  draft({a_id, " Sunset ", " Red sky ", {"Sky", "sea", "sky"}});
  // c: a JPEG ExifTool cannot write (random bytes) and an EPS member that it can:
  // the EPS is written, not the JPEG, so the whole asset goes back.
  test::write_bytes(media_ / "c.jpg", test::random_bytes(64));
  const auto good_eps = file_changes::compound_recovery::testing::make_plain_eps(media_ / "c.eps");
  // A known title in the EPS makes the rollback visible: "New C" left in the file would mean that
  // it was not put back.
  test::exiftool_set(good_eps, {"-XMP-dc:Title=Old C"});
  catalogue(kBrokenId, media_ / "c.jpg");
  catalogue(kGoodEpsId, good_eps, models::AssetType::Vector);
  const models::Asset c = logical(kBrokenId);
  draft({c.id, "New C", "", {}});
  // d: its file was deleted after cataloguing.
  const auto gone = test::make_jpeg(media_ / "d.jpg");
  catalogue(kGoneId, gone);
  // Removed after cataloguing, so the row still names the file and the commit meets a member that
  // is missing on disk.
  fs::remove(gone);
  draft({kGoneId, "New D", "", {}});
  // A file name holding a line feed would split in ExifTool's file list.
  const auto broken_name = test::make_jpeg(media_ / "e\nx.jpg");
  catalogue(kBreakId, broken_name);
  draft({kBreakId, "New E", "", {}});
  // Listening starts after the set-up, so the payloads recorded come from the commit alone.
  record_progress();

  auto result = commit_drafts({});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->success_count, 1u);
  EXPECT_EQ(result->committed_ids, std::vector<std::string>{a_id});
  const std::vector<std::string> expected_errors = {
      "d.jpg: compound asset is incomplete; missing: " + gone.string(),
      "e\nx.jpg: quillet:exiftoolArgsNewline|" + broken_name.string(),
  };
  // Looked up one by one, so the order of the errors does not matter.
  for (const std::string& e : expected_errors)
    EXPECT_NE(std::find(result->errors.begin(), result->errors.end(), e), result->errors.end())
        << ::testing::PrintToString(result->errors);
  // The message names c.jpg and not c.eps: the EPS was written and verified, and is put back just
  // because its partner failed.
  EXPECT_NE(std::find(result->errors.begin(), result->errors.end(),
                      c.file_name + ": logical save rejected because these members were not verified: c.jpg"),
            result->errors.end())
      << ::testing::PrintToString(result->errors);

  // Both members of a carry the normalised draft, in the files and in the catalog.
  const AssetMetadata expected{"", "Sunset", "Red sky", {"Sky", "sea"}};
  for (const char* id : {kJpgId, kEpsId}) {
    AssetMetadata got = committed(id);
    // The committed values carry the id of the member they were read for. Clearing it lets both
    // members be compared with one expected value.
    got.asset_id.clear();
    EXPECT_EQ(got, expected) << id;
  }
  // Read from the files themselves, since the catalog could hold the new values while a file does
  // not. "j" and "e" merely label the failure output.
  auto files = media::exiftool::read_embedded_metadata(services().tools(), {test::asset("j", jpg), test::asset("e", eps)},
                                                      never_stopped());
  ASSERT_TRUE(files.ok()) << files.error();
  for (const media::exiftool::AssetEmbeddedMetadata& f : *files) {
    EXPECT_EQ(f.metadata.title, "Sunset") << f.id;
    EXPECT_EQ(f.metadata.keywords, (std::vector<std::string>{"Sky", "sea"})) << f.id;
  }
  // The others: files as they were, drafts kept, nothing committed.
  EXPECT_EQ(test::exiftool_print(good_eps, "-XMP:Title"), "Old C");
  EXPECT_EQ(test::exiftool_print(broken_name, "-XMP:Title"), "");
  std::vector<std::string> kept;
  // a_id is asked for as well, so the comparison also proves that the draft of the committed asset
  // is gone.
  for (const AssetMetadata& d : drafts_of({a_id, c.id, kGoneId, kBreakId})) kept.push_back(d.asset_id);
  std::vector<std::string> expected_kept = {c.id, kGoneId, kBreakId};
  // Both lists are sorted so that the order in which drafts are loaded plays no part.
  std::sort(kept.begin(), kept.end());
  std::sort(expected_kept.begin(), expected_kept.end());
  EXPECT_EQ(kept, expected_kept);
  // Empty and not "Old C": that title was set in the EPS file, and this test never committed it to
  // the catalog.
  EXPECT_EQ(committed(c.id).title, "");
  EXPECT_TRUE(transaction_folders().empty());
  EXPECT_EQ(marker_count(), 0);

  const std::vector<std::string> progress = progress_.payloads();
  ASSERT_FALSE(progress.empty());
  // The total counts logical assets, not files: a and c have two members each and still count
  // once. Refused and rolled back assets count as completed too.
  EXPECT_NE(progress.back().find(R"("phase":"done","total":4,"completed":4)"), std::string::npos) << progress.back();
}

// The commit must delete a draft only if it is still the one it wrote. Here "First" reaches the
// file and the catalog, while "Second", saved in between, has to remain as a draft.
TEST_F(DraftCommit, ADraftSavedWhileTheFilesAreWrittenSurvives) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  catalogue(kJpgId, jpg);
  draft({kJpgId, "First", "", {"one"}});
  // The editor saves again while ExifTool runs.
  bool saved = false;
  services().events().connect([&](std::string_view event, std::string_view payload) {
    // By the "verifying" phase the commit has already taken the first draft. The flag limits the
    // handler to one save, however many such events follow.
    if (saved || event != "metadata-save-progress" || payload.find("\"verifying\"") == std::string_view::npos) return;
    saved = true;
    draft({kJpgId, "Second", "", {"two"}});
  });

  auto result = commit_drafts({kJpgId});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->committed_ids, std::vector<std::string>{kJpgId});
  // Without this a commit that never reported the phase would show up merely as a missing draft
  // further down.
  ASSERT_TRUE(saved);
  EXPECT_EQ(committed(kJpgId).title, "First");
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "First");
  EXPECT_EQ(drafts_of({kJpgId}), (std::vector<AssetMetadata>{{kJpgId, "Second", "", {"two"}}}));
}

TEST_F(DraftCommit, NothingToCommitAnswersWithOneDoneEvent) {
  // Without ExifTool the call can succeed only if it finds out that there is nothing to write
  // before it needs the tool.
  services().tools() = test::tools_without_exiftool();
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  catalogue(kJpgId, jpg);
  // The row sets nothing but its id, so a draft exists but holds no value to commit.
  db::testing::exec_ok(db_, std::string("INSERT INTO common_metadata_drafts(asset_id) VALUES('") + kJpgId + "')");
  record_progress();

  // Both ways of asking are tried: all drafts, and the empty draft by its id. The result has no
  // errors and no committed ids either time.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{}, std::vector<std::string>{kJpgId}}) {
    auto result = commit_drafts(ids);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, models::DraftCommitResult{});
  }
  const std::string done = R"({"phase":"done","total":0,"completed":0,"remaining":0,"currentFile":null})";
  EXPECT_EQ(progress_.payloads(), (std::vector<std::string>{done, done}));
}

// A row catalogued before names that are not UTF-8 were refused: ExifTool could
// not be told its name, so it is refused before any journal and blocks nothing
// that follows.
TEST_F(DraftCommit, AFileWhosePathIsNotUtf8IsRefusedAndBlocksNothing) {
  // The byte E9 opens a three-byte sequence in UTF-8, but a full stop follows it, so the name is
  // not valid.
  const std::string bad_name = std::string("caf\xe9.jpg");
  const auto bad = test::make_jpeg(media_ / bad_name);
  catalogue(kBreakId, bad);
  draft({kBreakId, "New", "", {}});
  auto result = commit_drafts({});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->success_count, 0u);
  // The file name in front keeps its raw byte, while the path inside the message has U+FFFD in its
  // place.
  EXPECT_EQ(result->errors, std::vector<std::string>{bad_name + ": quillet:pathNotUtf8|" +
                                                     (media_ / "caf\uFFFD.jpg").string() +
                                                     ": the path is not valid UTF-8"});
  EXPECT_TRUE(transaction_folders().empty());
  EXPECT_EQ(marker_count(), 0);
  EXPECT_EQ(drafts_of({kBreakId}).size(), 1u);
  EXPECT_EQ(test::exiftool_print(bad, "-XMP:Title"), "");

  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  catalogue(kJpgId, jpg);
  draft({kJpgId, "Sunset", "", {}});
  // Asks for the one id, because the refused draft is still stored and an empty list would take it
  // up again.
  auto next = commit_drafts({kJpgId});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->committed_ids, std::vector<std::string>{kJpgId});
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "Sunset");
}

TEST_F(DraftCommit, APendingRecoveryRefusesBeforeAnythingIsLoaded) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  catalogue(kJpgId, jpg);
  draft({kJpgId, "T", "", {}});
  fs::create_directories(recovery_root() / "t");
  // A lone bracket is not complete JSON, so this journal cannot be read, and the commit has to
  // refuse instead of passing over it.
  test::write_text(recovery_root() / "t" / "journal.json", "[");
  auto result = commit_drafts({});
  ASSERT_FALSE(result.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(result.error().rfind("Filesystem mutation is blocked by metadata recovery: ", 0), 0u) << result.error();
  EXPECT_EQ(drafts_of({kJpgId}).size(), 1u);
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "");
}

}  // namespace
}  // namespace quillet::metadata::metadata_files
