// An ExifTool that dies in the middle of writing a file leaves its temporary file
// beside it, and ExifTool refuses every later write of that file while it is
// there. Over the real program and the real ExifTool: after the death of its
// ExifTool, and after a kill of the program itself, the next write of the file
// removes the leftover (and logs it) and succeeds.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/exiftool_mid_write.h"
#include "support/file_holder.h"
#include "support/process_gone.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;

constexpr const char* kLeftoverAssetId = "11111111-1111-4111-8111-111111111111";

class ExifToolLeftoverEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(media_);
    test::exiftool_set(test::make_jpeg(jpg_), {"-XMP-dc:Title=Old"});
    test::lengthen_for_a_slow_write(jpg_);
  }

  std::unique_ptr<Child> start() {
    auto q = std::make_unique<Child>(QUILLET_BINARY, std::vector<std::string>{},
                                     std::map<std::string, std::string>{{"QUILLET_DATA_DIR", profile_.string()}});
    EXPECT_TRUE(q->started());
    return q;
  }

  // The photo catalogued with a title draft "T", through the program's catalog.
  void catalogue_with_draft(Child& q) {
    EXPECT_EQ(q.call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
    db::CatalogPool pool(profile_ / "data" / "quillet.db");
    ASSERT_TRUE(db::testing::catalogue_file(pool, kLeftoverAssetId, media_, jpg_, {{kLeftoverAssetId, "T", "", {}}}));
  }

  // Reads the program's standard error until the removal of the leftover is logged.
  static bool logs_the_removal(Child& q, const std::string& leftover) {
    const std::string wanted = "Removed ExifTool's leftover temporary file " + leftover + ": no process holds it open";
    while (auto line = q.err_line()) {
      if (*line == wanted) return true;
    }
    return false;
  }

  static std::string committed_reply(int id) {
    return "{\"id\":" + std::to_string(id) + R"(,"ok":{"successCount":1,"committedIds":[")" + kLeftoverAssetId +
           R"("],"errors":[]}})";
  }

  TempDir dir_;
  fs::path profile_ = dir_.path() / "profile";
  fs::path media_ = dir_.path() / "media";
  fs::path jpg_ = media_ / "photo.jpg";
  std::string leftover_ = jpg_.string() + "_exiftool_tmp";
};

TEST_F(ExifToolLeftoverEndToEnd, AfterItsExifToolDiedTheProgramWritesTheFileAgain) {
  auto q = start();
  catalogue_with_draft(*q);

  q->send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  const pid_t exiftool = test::stop_exiftool_mid_write(q->pid(), leftover_);
  ASSERT_GT(exiftool, 0) << "ExifTool was not caught writing " << jpg_;
  ASSERT_EQ(::kill(exiftool, SIGKILL), 0);
  const std::string failed = q->reply_to(2);
  EXPECT_NE(failed.find(R"("successCount":0)"), std::string::npos) << failed;

  // The rollback found the leftover of its dead ExifTool and removed it.
  EXPECT_TRUE(logs_the_removal(*q, leftover_));
  EXPECT_FALSE(fs::exists(leftover_));
  EXPECT_EQ(test::exiftool_print(jpg_, "-XMP:Title"), "Old");

  q->send(R"({"id":3,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  EXPECT_EQ(q->reply_to(3), committed_reply(3));
  EXPECT_EQ(test::exiftool_print(jpg_, "-XMP:Title"), "T");
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

TEST_F(ExifToolLeftoverEndToEnd, AfterAKillDuringTheWriteTheNextStartWritesTheFile) {
  {
    auto q = start();
    catalogue_with_draft(*q);
    q->send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
    const pid_t exiftool = test::stop_exiftool_mid_write(q->pid(), leftover_);
    ASSERT_GT(exiftool, 0) << "ExifTool was not caught writing " << jpg_;
    ASSERT_EQ(::kill(q->pid(), SIGKILL), 0);
    q->wait();
    // What the next start ends of an earlier run's children.
    ASSERT_EQ(::kill(exiftool, SIGKILL), 0);
    ASSERT_TRUE(test::process_gone(exiftool));
  }
  ASSERT_TRUE(fs::exists(leftover_));
  ASSERT_FALSE(fs::is_empty(profile_ / "data" / "compound-recovery"));

  auto q = start();
  q->send(R"({"id":1,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  EXPECT_EQ(q->reply_to(1), committed_reply(1));
  EXPECT_TRUE(logs_the_removal(*q, leftover_));
  EXPECT_FALSE(fs::exists(leftover_));
  EXPECT_EQ(test::exiftool_print(jpg_, "-XMP:Title"), "T");
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

// A leftover that is also reachable by another name, held open through that name
// by a process of the test: the holder scan looks only at descriptors opened by a
// name like the leftover's, so the file stays and the write of its media file
// fails naming it, rather than the file being taken from under its holder.
TEST_F(ExifToolLeftoverEndToEnd, OneWithAnotherNameIsKeptWhileItsHolderMayStillWriteIt) {
  test::write_bytes(leftover_, "being written");
  const fs::path other_name = dir_.path() / "elsewhere" / "held.partial";
  fs::create_directories(other_name.parent_path());
  fs::create_hard_link(leftover_, other_name);
  test::FileHolder holder(other_name);
  ASSERT_GT(holder.pid(), 0);

  auto q = start();
  catalogue_with_draft(*q);
  q->send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  const std::string reply = q->reply_to(2);
  EXPECT_NE(reply.find(R"("successCount":0)"), std::string::npos) << reply;
  EXPECT_NE(reply.find("ExifTool's temporary file is in the way of writing"), std::string::npos) << reply;
  EXPECT_EQ(test::read_file(leftover_), "being written");
  EXPECT_EQ(test::exiftool_print(jpg_, "-XMP:Title"), "Old");
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

}  // namespace
}  // namespace quillet
