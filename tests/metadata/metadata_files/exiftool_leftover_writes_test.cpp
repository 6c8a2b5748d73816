// A dead ExifTool's temporary file beside a member file, through every command
// that writes member files, over a real catalog, real files and the real ExifTool
// (which refuses to write a file whose temporary file exists): a leftover no
// process holds is removed, with a log line, and the write goes ahead; one held
// open by a live process stays, and its logical asset alone is refused before
// anything is journaled.

#include <gtest/gtest.h>

#include <optional>

#include "file_changes/compound_recovery/compound_test_support.h"
#include "db/repository/metadata/drafts.h"
#include "media/exiftool/exiftool_leftover.h"
#include "metadata/metadata_files/writing_commands.h"
#include "support/file_holder.h"

namespace quillet::metadata::metadata_files {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;
using file_changes::compound_recovery::testing::kEpsId;
using file_changes::compound_recovery::testing::kJpgId;
using models::AssetMetadata;

constexpr const char* kLeftoverOtherId = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";

using testing::WritingCommand;

// What both member files hold after the command's write.
std::string written_title(WritingCommand command) {
  switch (command) {
    case WritingCommand::CommitDrafts:
    case WritingCommand::Strip: return "Draft";
    case WritingCommand::WriteOne: return "Direct";
    case WritingCommand::WriteMany: return "Committed";
    case WritingCommand::Sync: return "Old";
  }
  return "";
}

class ExifToolLeftoverWrites : public file_changes::compound_recovery::testing::CompoundFixture,
                               public ::testing::WithParamInterface<WritingCommand> {
 protected:
  // The logical asset p (p.jpg titled "Old", p.eps without a title, so that every
  // command changes the EPS) and the one-file asset o, with committed values and
  // drafts.
  void SetUp() override {
    CompoundFixture::SetUp();
    test::exiftool_set(test::make_jpeg(jpg_), {"-XMP-dc:Title=Old"});
    file_changes::compound_recovery::testing::make_plain_eps(eps_);
    test::exiftool_set(test::make_jpeg(other_), {"-XMP-dc:Title=Other"});
    catalogue(kJpgId, jpg_);
    catalogue(kEpsId, eps_, models::AssetType::Vector);
    catalogue(kLeftoverOtherId, other_);
    logical_ = load({kJpgId}).at(0);
    ASSERT_EQ(logical_.files.size(), 2u);
    commit(AssetMetadata{logical_.id, "Committed", "", {"c"}});
    commit(AssetMetadata{kLeftoverOtherId, "Other committed", "", {"o"}});
    draft_ = AssetMetadata{logical_.id, "Draft", "", {"d"}};
    ASSERT_TRUE(ok(db::store_metadata_draft(pool(), draft_)));
    ASSERT_TRUE(ok(db::store_metadata_draft(pool(), AssetMetadata{kLeftoverOtherId, "Other draft", "", {"o"}})));
  }

  Result<testing::WriteAnswer> run(WritingCommand command) {
    return testing::run_writing_command(services(), command, {logical_.id, kLeftoverOtherId},
                                        AssetMetadata{logical_.id, "Direct", "", {"d"}});
  }

  static std::string removal_line(const fs::path& file) {
    return "Removed ExifTool's leftover temporary file " + media::exiftool::exiftool_leftover_path(file.string()) +
           ": no process holds it open\n";
  }

  fs::path jpg_ = media_ / "p.jpg";
  fs::path eps_ = media_ / "p.eps";
  fs::path other_ = media_ / "o.jpg";
  models::Asset logical_;
  AssetMetadata draft_;
};

TEST_P(ExifToolLeftoverWrites, ALeftoverNoProcessHoldsIsRemovedAndTheWriteGoesAhead) {
  const WritingCommand command = GetParam();
  for (const fs::path& member : {jpg_, eps_})
    test::write_bytes(media::exiftool::exiftool_leftover_path(member.string()), "partial copy");

  ::testing::internal::CaptureStderr();
  auto answer = run(command);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->errors, std::vector<std::string>{});
  EXPECT_EQ(answer->success_count, command == WritingCommand::WriteOne ? 1u : 2u);
  for (const fs::path& member : {jpg_, eps_}) {
    EXPECT_EQ(test::exiftool_print(member, "-XMP:Title"), written_title(command)) << member;
    EXPECT_FALSE(fs::exists(media::exiftool::exiftool_leftover_path(member.string()))) << member;
    EXPECT_NE(log.find(removal_line(member)), std::string::npos) << log;
  }
  EXPECT_EQ(committed(logical_.id).title, written_title(command));
  EXPECT_TRUE(transaction_folders().empty());
}

TEST_P(ExifToolLeftoverWrites, OneHeldOpenIsKeptAndOnlyItsAssetIsRefusedBeforeAnyJournal) {
  const WritingCommand command = GetParam();
  const std::string leftover = media::exiftool::exiftool_leftover_path(eps_.string());
  test::write_bytes(leftover, "being written");
  test::FileHolder writer(leftover);
  const std::string jpg_bytes = test::read_file(jpg_);
  const std::string eps_bytes = test::read_file(eps_);

  ::testing::internal::CaptureStderr();
  auto answer = run(command);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->errors,
            std::vector<std::string>{logical_.file_name + ": " + leftover +
                                     ": ExifTool's temporary file is in the way of writing " + eps_.string() +
                                     "; it is held open by process " + std::to_string(writer.pid()) +
                                     " (another ExifTool may be writing the file): try again when it has finished"});
  EXPECT_EQ(log.find("Removed ExifTool's leftover"), std::string::npos) << log;
  EXPECT_EQ(answer->success_count, command == WritingCommand::WriteOne ? 0u : 1u);
  EXPECT_EQ(test::read_file(leftover), "being written");
  EXPECT_EQ(test::read_file(jpg_), jpg_bytes);
  EXPECT_EQ(test::read_file(eps_), eps_bytes);
  EXPECT_EQ(committed(logical_.id).title, "Committed");
  EXPECT_EQ(ok(db::load_metadata_drafts_many(pool(), {logical_.id})), std::vector<AssetMetadata>{draft_});
  EXPECT_TRUE(transaction_folders().empty());
  EXPECT_EQ(marker_count(), 0);

  // Once its writer is gone, the next write removes it and goes ahead.
  writer.end();
  auto again = run(command);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->errors, std::vector<std::string>{});
  EXPECT_EQ(test::exiftool_print(eps_, "-XMP:Title"), written_title(command));
}

INSTANTIATE_TEST_SUITE_P(
    EveryWritingCommand, ExifToolLeftoverWrites,
    ::testing::Values(WritingCommand::CommitDrafts, WritingCommand::Strip, WritingCommand::WriteOne,
                      WritingCommand::WriteMany, WritingCommand::Sync),
    [](const ::testing::TestParamInfo<WritingCommand>& info) { return std::string(testing::writing_command_name(info.param)); });

}  // namespace
}  // namespace quillet::metadata::metadata_files
