// A logical asset with a member of a kind the metadata write refuses (SVG), through
// every command that writes member files, over a real catalog, real files and the
// real ExifTool: it is refused alone before anything is journaled, keeps its draft
// and its files, the other assets of the call are written, and nothing is left for
// the recovery guard to block the next file change with.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "file_changes/compound_recovery/compound_test_support.h"
#include "db/repository/metadata/drafts.h"
#include "catalog/folders/folder_changes.h"
#include "metadata/metadata_files/writing_commands.h"

namespace quillet::metadata::metadata_files {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;
using models::AssetMetadata;

constexpr const char* kSvgId = "77777777-7777-4777-8777-777777777777";
constexpr const char* kSvgJpgId = "88888888-8888-4888-8888-888888888888";
constexpr const char* kOtherId = "99999999-9999-4999-8999-999999999999";

using testing::WritingCommand;
using Entry = WritingCommand;

struct Case {
  const char* name;
  Entry entry;
  bool with_jpeg;  // v.svg has a JPEG member v.jpg in the same logical asset
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The title the other asset of the call ends with, in its file and the catalog:
// its file says "Other", its committed record "Other committed", its draft "Other
// draft"; none for the command that takes a single asset.
std::optional<std::string> other_title(Entry entry) {
  switch (entry) {
    case Entry::CommitDrafts:
    case Entry::Strip: return "Other draft";
    case Entry::WriteMany: return "Other committed";
    case Entry::Sync: return "Other";
    case Entry::WriteOne: return std::nullopt;
  }
  return std::nullopt;
}

class UnwritableMember : public file_changes::compound_recovery::testing::CompoundFixture, public ::testing::WithParamInterface<Case> {
 protected:
  Result<testing::WriteAnswer> run(Entry entry, const std::string& svg_asset) {
    return testing::run_writing_command(services(), entry, {svg_asset, kOtherId},
                                        AssetMetadata{svg_asset, "Direct", "", {"d"}});
  }
};

TEST_P(UnwritableMember, IsRefusedAloneBeforeAnythingIsJournaled) {
  const Case& c = GetParam();
  const fs::path svg = media_ / "v.svg";
  test::write_bytes(svg, R"(<svg xmlns="http://www.w3.org/2000/svg"><title>Old</title></svg>)");
  catalogue(kSvgId, svg, models::AssetType::Vector);
  const fs::path jpg = media_ / "v.jpg";
  if (c.with_jpeg) {
    test::make_jpeg(jpg);
    test::exiftool_set(jpg, {"-XMP-dc:Title=Old"});
    catalogue(kSvgJpgId, jpg);
  }
  const fs::path other = test::make_jpeg(media_ / "o.jpg");
  test::exiftool_set(other, {"-XMP-dc:Title=Other"});
  catalogue(kOtherId, other);
  const models::Asset logical = load({kSvgId}).at(0);
  if (c.with_jpeg) {
    ASSERT_EQ(logical.files.size(), 2u);
  }

  commit(AssetMetadata{logical.id, "Committed", "", {"c"}});
  commit(AssetMetadata{kOtherId, "Other committed", "", {"o"}});
  const AssetMetadata svg_draft{logical.id, "Draft", "", {"d"}};
  ASSERT_TRUE(ok(db::store_metadata_draft(pool(), svg_draft)));
  ASSERT_TRUE(ok(db::store_metadata_draft(pool(), AssetMetadata{kOtherId, "Other draft", "", {"o"}})));
  const std::string svg_bytes = test::read_file(svg);
  const std::string jpg_bytes = c.with_jpeg ? test::read_file(jpg) : "";

  auto answer = run(c.entry, logical.id);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The refusal as the write itself gives it, which the front end translates by its code.
  EXPECT_EQ(answer->errors, std::vector<std::string>{"quillet:metadataWriteUnsupported|" + svg.string()});
  const std::optional<std::string> other_written = other_title(c.entry);
  EXPECT_EQ(answer->success_count, other_written ? 1u : 0u);
  if (other_written) {
    EXPECT_EQ(test::exiftool_print(other, "-XMP:Title"), *other_written);
    EXPECT_EQ(committed(kOtherId).title, *other_written);
  }

  // The refused asset: files, draft and committed metadata as they were.
  EXPECT_EQ(test::read_file(svg), svg_bytes);
  if (c.with_jpeg) {
    EXPECT_EQ(test::read_file(jpg), jpg_bytes);
  }
  EXPECT_EQ(ok(db::load_metadata_drafts_many(pool(), {logical.id})), std::vector<AssetMetadata>{svg_draft});
  EXPECT_EQ(committed(logical.id).title, "Committed");

  // Nothing for the recovery guard: the next file change goes ahead.
  EXPECT_TRUE(transaction_folders().empty());
  EXPECT_EQ(marker_count(), 0);
  fs::create_directories(media_ / "spare");
  auto renamed = catalog::folders::rename_folder(services(), (media_ / "spare").string(), "kept");
  EXPECT_TRUE(renamed.ok()) << renamed.error();
}

INSTANTIATE_TEST_SUITE_P(
    EveryWritingCommand, UnwritableMember,
    ::testing::Values(Case{"CommitDraftsSvg", Entry::CommitDrafts, false},
                      Case{"CommitDraftsSvgWithJpeg", Entry::CommitDrafts, true},
                      Case{"StripSvg", Entry::Strip, false}, Case{"StripSvgWithJpeg", Entry::Strip, true},
                      Case{"WriteOneSvg", Entry::WriteOne, false},
                      Case{"WriteOneSvgWithJpeg", Entry::WriteOne, true},
                      Case{"WriteManySvg", Entry::WriteMany, false},
                      Case{"WriteManySvgWithJpeg", Entry::WriteMany, true}, Case{"SyncSvg", Entry::Sync, false},
                      Case{"SyncSvgWithJpeg", Entry::Sync, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet::metadata::metadata_files
