// Reading embedded metadata into the program, against a real catalog and files
// tagged by the real ExifTool.

#include "metadata/metadata_files/metadata_reads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_changes/compound_recovery/compound_test_support.h"
#include "db/repository/metadata/drafts.h"
#include "lib/json/codec.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::metadata::metadata_files {
namespace {

namespace fs = std::filesystem;
using file_changes::compound_recovery::testing::kEpsId;
using file_changes::compound_recovery::testing::kJpgId;
using db::testing::int_of;
using db::testing::ok;
using db::testing::rows_of;
using db::testing::text_of;
using models::AssetMetadata;

constexpr const char* kPlainId = "44444444-4444-4444-8444-444444444444";
constexpr const char* kBareId = "55555555-5555-4555-8555-555555555555";

class MetadataReads : public file_changes::compound_recovery::testing::CompoundFixture {
 protected:
  // Queries the table directly, so a check does not lean on the calls under test. A NULL comes
  // back as the text "<null>", which keeps an asset that was not read apart from one whose file
  // had no date.
  std::string captured(const std::string& id) {
    return text_of(db_, "SELECT captured_at_utc FROM assets WHERE id = '" + id + "'");
  }
  // Columns of a row are joined with "|", so a draft holding only the title Dawn reads
  // "id|Dawn||[]". Rows come in id order, and expected lists must follow it.
  std::vector<std::string> drafts() {
    return rows_of(db_, "SELECT asset_id, title, description, keywords_json FROM metadata_drafts ORDER BY asset_id");
  }
};

TEST_F(MetadataReads, ReadFileMetadataAnswersAndRecordsOnlyTheDate) {
  EXPECT_EQ(read_file_metadata(services(), "nope").error(), "quillet:assetNotInCatalog");

  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  test::exiftool_set(jpg, {"-XMP-dc:Title=Sunset", "-XMP-dc:Subject=Sky", "-XMP-dc:Subject=Sea"});
  catalogue(kJpgId, jpg);
  // A value that no read would produce: it shows below whether the read overwrote the column or
  // left it alone.
  db::testing::exec_ok(db_, std::string("UPDATE assets SET captured_at_utc = 'earlier' WHERE id = '") + kJpgId + "'");
  auto read = read_file_metadata(services(), kJpgId);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(json::to_json(*read), R"({"title":"Sunset","description":"","keywords":["Sky","Sea"],"capturedAtUtc":null})");
  // No date in the file replaces the earlier one with the empty text; the text
  // itself is neither committed nor drafted.
  EXPECT_EQ(captured(kJpgId), "");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_metadata"), 0);
  EXPECT_TRUE(drafts().empty());

  test::exiftool_set(jpg, {"-EXIF:DateTimeOriginal=2023:07:14 18:03:11"});
  read = read_file_metadata(services(), kJpgId);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read->captured_at_utc);
  // Only the start is compared, because what follows the seconds is not what this test pins down.
  // The next check still requires the column and the answer to hold the identical text.
  EXPECT_TRUE(read->captured_at_utc->starts_with("2023-07-14T18:03:11")) << *read->captured_at_utc;
  EXPECT_EQ(captured(kJpgId), *read->captured_at_utc);
}

// One call covers four cases: a compound whose members disagree, an empty file against committed
// text, an empty file against nothing committed, and an unknown id.
TEST_F(MetadataReads, ReadIntoDraftsTakesTheSourceMemberAndDropsDraftsEqualToTheCatalog) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  const auto eps = file_changes::compound_recovery::testing::make_plain_eps(media_ / "a.eps");
  test::exiftool_set(jpg, {"-XMP-dc:Title=Sunset", "-XMP-dc:Subject=Sky"});
  // The two titles must differ: that provokes the conflict message and shows which member was
  // taken as the source.
  test::exiftool_set(eps, {"-XMP-dc:Title=Dawn"});
  catalogue(kJpgId, jpg);
  catalogue(kEpsId, eps, models::AssetType::Vector);
  // An empty read is a draft too when the catalog holds something else: it says
  // the file carries nothing.
  const auto plain = test::make_jpeg(media_ / "plain.jpg");
  catalogue(kPlainId, plain);
  commit(AssetMetadata{kPlainId, "Mine", "", {}});
  // Nothing in the file and nothing committed: the stored draft goes.
  const auto bare = test::make_jpeg(media_ / "bare.jpg");
  catalogue(kBareId, bare);
  ok(db::store_metadata_drafts(pool(), {AssetMetadata{kBareId, "old draft", "", {}}}));

  EXPECT_EQ(json::to_json(ok(read_metadata_to_drafts(services(), {}))),
            R"({"processedCount":0,"importedCount":0,"errors":[],"capturedDates":{}})");
  // Which of the two ids becomes the logical one is taken from load() and not assumed, so the
  // expectations below are built from logical[0].
  const auto logical = load({kJpgId});
  ASSERT_EQ(logical.size(), 1u);
  auto result = read_metadata_to_drafts(services(), {kJpgId, kPlainId, kBareId, "missing"});
  ASSERT_TRUE(result.ok()) << result.error();
  // The compound, the plain and the bare asset count as processed; "missing" is neither counted
  // nor reported among the errors. Only the compound counts as imported, since the empty draft
  // stored for kPlainId brings no text in.
  EXPECT_EQ(result->processed_count, 3u);
  EXPECT_EQ(result->imported_count, 1u);
  EXPECT_EQ(result->errors,
            std::vector<std::string>{logical[0].file_name + ": metadata conflict; using a.eps, differs: a.jpg"});
  EXPECT_EQ(result->captured_dates.size(), 3u);
  ASSERT_NE(result->captured_dates.find(logical[0].id), nullptr);
  // find() gives a pointer to an optional date: the entry exists, yet holds no date, because the
  // file was read and had none.
  EXPECT_FALSE(*result->captured_dates.find(logical[0].id));
  // Members come in file-name order; the first that carries anything (a.eps) is the source.
  EXPECT_EQ(drafts(), (std::vector<std::string>{logical[0].id + "|Dawn||[]", std::string(kPlainId) + "|||[]"}));
  // Just the logical id gets the empty text as its date. The other member keeps NULL, even if it
  // is the file that supplied the title.
  const std::string other_member = logical[0].id == kJpgId ? kEpsId : kJpgId;
  for (const std::string id : {kJpgId, kEpsId, kPlainId, kBareId})
    EXPECT_EQ(captured(id), id == other_member ? "<null>" : "") << id;
}

TEST_F(MetadataReads, ImportedAssetsStayNotedForTheNextStartUntilTheirSidecarsArePublished) {
  const auto fresh = test::make_jpeg(media_ / "fresh.jpg");
  test::exiftool_set(fresh, {"-XMP-dc:Title=Harbour"});
  catalogue(kJpgId, fresh);
  const fs::path journal = services().profile().sidecar_republish_journal_path();
  std::vector<sidecars::quillet_sidecar::RepublishJournalEntry> at_commit;
  // The hook copies the journal from disk between the catalog commit and the end of the import,
  // the only moment the pending entry can be seen from a test. It refers to locals of this test,
  // so it must not run after the body ends.
  services().shared<sidecars::quillet_sidecar::RepublishJournalState>().after_commit = [&] {
    at_commit = sidecars::quillet_sidecar::testing::republish_journal_on_disk(journal);
  };
  EXPECT_EQ(ok(import_file_metadata(services(), {kJpgId})).processed_count, 1u);
  ASSERT_EQ(at_commit.size(), 1u);
  EXPECT_EQ(at_commit[0].asset_ids, std::vector<std::string>{kJpgId});
  EXPECT_TRUE(fs::exists(media_ / "fresh.quillet"));
  // Once the sidecar is on disk the entry is gone, so a following start has nothing to publish
  // again.
  EXPECT_TRUE(sidecars::quillet_sidecar::testing::republish_journal_on_disk(journal).empty());
}

TEST_F(MetadataReads, ImportReadsWhatLacksTextOrDateAndNothingTheSecondTime) {
  EXPECT_EQ(json::to_json(ok(import_file_metadata(services(), {}))),
            R"({"processedCount":0,"importedCount":0,"errors":[],"capturedDates":{}})");
  // Nothing committed, no date yet: committed and dated.
  const auto fresh = test::make_jpeg(media_ / "fresh.jpg");
  test::exiftool_set(fresh, {"-XMP-dc:Title=Harbour", "-XMP-dc:Subject=Boat"});
  catalogue(kJpgId, fresh);
  // Committed text but no date: only its date is read.
  const auto kept = test::make_jpeg(media_ / "kept.jpg");
  test::exiftool_set(kept, {"-XMP-dc:Title=From the file", "-EXIF:DateTimeOriginal=2023:07:14 18:03:11"});
  catalogue(kPlainId, kept);
  commit(AssetMetadata{kPlainId, "Mine", "", {"mine"}});
  // Committed and dated (the empty text counts as a date): not read at all.
  const auto done = test::make_jpeg(media_ / "done.jpg");
  test::exiftool_set(done, {"-XMP-dc:Title=Ignored"});
  catalogue(kBareId, done);
  commit(AssetMetadata{kBareId, "", "", {}});
  // Sets the state that a read without a date leaves behind; with NULL here the file would be read
  // for its date.
  db::testing::exec_ok(db_, std::string("UPDATE assets SET captured_at_utc = '' WHERE id = '") + kBareId + "'");

  const std::vector<std::string> ids{kJpgId, kPlainId, kBareId, "missing"};
  auto first = import_file_metadata(services(), ids);
  ASSERT_TRUE(first.ok()) << first.error();
  // Two of the four ids are read: kJpgId for text and date, kPlainId for its date. Only kJpgId
  // brings in text, so the imported count is 1, and "missing" adds no error.
  EXPECT_EQ(first->processed_count, 2u);
  EXPECT_EQ(first->imported_count, 1u);
  EXPECT_TRUE(first->errors.empty());
  EXPECT_EQ(first->captured_dates.size(), 2u);
  EXPECT_FALSE(*first->captured_dates.find(kJpgId));
  ASSERT_TRUE(*first->captured_dates.find(kPlainId));
  EXPECT_EQ(committed(kJpgId), (AssetMetadata{kJpgId, "Harbour", "", {"Boat"}}));
  EXPECT_EQ(committed(kPlainId), (AssetMetadata{kPlainId, "Mine", "", {"mine"}}));
  EXPECT_EQ(committed(kBareId), (AssetMetadata{kBareId, "", "", {}}));
  EXPECT_EQ(captured(kJpgId), "");
  // The first star follows the pointer from find(), the second opens the optional; the check above
  // has to confirm the date before this line runs.
  EXPECT_EQ(captured(kPlainId), **first->captured_dates.find(kPlainId));
  // The sidecars of the read assets carry the new catalog state; the skipped one has none.
  EXPECT_TRUE(fs::exists(media_ / "fresh.quillet"));
  EXPECT_TRUE(fs::exists(media_ / "kept.quillet"));
  EXPECT_FALSE(fs::exists(media_ / "done.quillet"));
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM quillet_sidecar_state"), 2);

  // By now each of the three assets has committed text and a non-NULL date, so the same ids select
  // nothing. Storing the empty text for kJpgId is what stops its undated file from being read
  // again.
  EXPECT_EQ(json::to_json(ok(import_file_metadata(services(), ids))),
            R"({"processedCount":0,"importedCount":0,"errors":[],"capturedDates":{}})");
}

TEST_F(MetadataReads, ImportReadsOnlyThePrimaryFileOfACompound) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  const auto eps = file_changes::compound_recovery::testing::make_plain_eps(media_ / "a.eps");
  test::exiftool_set(jpg, {"-XMP-dc:Title=Preview title"});
  test::exiftool_set(eps, {"-XMP-dc:Title=Main title"});
  catalogue(kJpgId, jpg);
  catalogue(kEpsId, eps, models::AssetType::Vector);
  const auto logical = load({kJpgId});
  ASSERT_EQ(logical.size(), 1u);
  const std::string primary = logical[0].id;
  const std::string other = primary == kJpgId ? kEpsId : kJpgId;

  auto result = import_file_metadata(services(), {kJpgId});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->processed_count, 1u);
  // The expected title follows whichever file load() reports as primary, so the test holds for
  // either choice.
  const std::string expected_title = logical[0].full_path == eps.string() ? "Main title" : "Preview title";
  EXPECT_EQ(committed(primary).title, expected_title);
  // The other member must stay wholly untouched: no metadata row and still no date.
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_metadata WHERE asset_id = '" + other + "'"), 0);
  EXPECT_EQ(captured(other), "<null>");
}

TEST_F(MetadataReads, ImportByAMemberIdKeepsTheCommittedTextOfItsLogicalAsset) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  const auto eps = file_changes::compound_recovery::testing::make_plain_eps(media_ / "a.eps");
  test::exiftool_set(jpg, {"-XMP-dc:Title=From the file"});
  test::exiftool_set(eps, {"-XMP-dc:Title=From the file"});
  catalogue(kJpgId, jpg);
  catalogue(kEpsId, eps, models::AssetType::Vector);
  const std::string primary = load({kJpgId}).at(0).id;
  // The import is asked for the id that is not the logical one. Were the committed text looked up
  // under that id, none would be found and the file's title would replace "Mine".
  const std::string member = primary == kJpgId ? kEpsId : kJpgId;
  commit(AssetMetadata{primary, "Mine", "", {"kept"}});

  auto result = import_file_metadata(services(), {member});
  ASSERT_TRUE(result.ok()) << result.error();
  // Read for its missing date only.
  EXPECT_EQ(result->processed_count, 1u);
  EXPECT_EQ(result->imported_count, 0u);
  EXPECT_EQ(committed(primary), (AssetMetadata{primary, "Mine", "", {"kept"}}));
  EXPECT_EQ(captured(primary), "");
}

TEST_F(MetadataReads, MemberStateOfNothingAndOfUnknownIds) {
  // Without ExifTool an empty request still succeeds, which shows that it returns before the tool
  // is needed.
  services().tools() = test::tools_without_exiftool();
  EXPECT_EQ(json::to_json(ok(get_compound_member_state(services(), {}))), "[]");
  EXPECT_EQ(json::to_json(ok(read_metadata_to_drafts(services(), {}))),
            R"({"processedCount":0,"importedCount":0,"errors":[],"capturedDates":{}})");
  services().tools() = test::real_tools();
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  catalogue(kJpgId, jpg);
  // The unknown id yields no entry at all. A lone member is its own source even though this file
  // was given no tags.
  EXPECT_EQ(json::to_json(ok(get_compound_member_state(services(), {"missing", kJpgId}))),
            std::string(R"([{"assetId":")") + kJpgId + R"(","memberCount":1,"divergentMembers":[],"source":"a.jpg"}])");
  // A failing ExifTool fails the whole read and writes nothing.
  services().tools() = test::tools_without_exiftool();
  EXPECT_FALSE(read_file_metadata(services(), kJpgId).ok());
  EXPECT_EQ(captured(kJpgId), "<null>");
}

}  // namespace
}  // namespace quillet::metadata::metadata_files
