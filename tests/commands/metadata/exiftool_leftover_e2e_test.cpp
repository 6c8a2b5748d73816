// An ExifTool that dies in the middle of writing a file leaves its temporary file
// beside it, and ExifTool refuses every later write of that file while it is
// there. Over the real program and the real ExifTool: after the death of its
// ExifTool, and after a kill of the program itself, the next write of the file
// removes the leftover (and logs it) and succeeds. A live writer's temporary file
// is never taken for one, though it holds nothing open between its close and its
// rename: not another ExifTool's, nor another instance's, nor one that is all that
// is left of its photo.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "db/repository/metadata/drafts.h"
#include "lib/errors.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/exiftool_mid_write.h"
#include "support/file_holder.h"
#include "support/outside_exiftool.h"
#include "support/process_gone.h"
#include "support/reply_json.h"
#include "support/wait.h"
#include "tools/tools.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;

fs::path installed_exiftool() {
  auto real = locate_tool("exiftool", "QUILLET_UNUSED_PATH", process_tool_search_context(read_program_environment()));
  EXPECT_TRUE(real) << "exiftool not found";
  return real ? *real : fs::path("exiftool");
}

// The errors of a commit's reply, one a line.
std::string reply_errors(const std::string& reply) {
  std::string out;
  const json::Value ok = testing::ok_value(reply);
  const json::Value* errors = ok.find("errors");
  if (errors && errors->is_array())
    for (const json::Value& e : errors->as_array()) out += e.as_string() + "\n";
  return out;
}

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
    return q.err_line_seen("Removed ExifTool's leftover temporary file " + leftover + ": no process holds it open");
  }

  // A program that commits the draft, killed with its ExifTool in the middle of
  // the photo's write; the ExifTool is ended too, as the next start ends an
  // earlier run's children, so its temporary file is left behind with the journal.
  void kill_commit_mid_write() {
    auto q = start();
    catalogue_with_draft(*q);
    q->send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
    const pid_t exiftool = test::stop_exiftool_mid_write(q->pid(), leftover_);
    ASSERT_GT(exiftool, 0) << "ExifTool was not caught writing " << jpg_;
    ASSERT_EQ(::kill(q->pid(), SIGKILL), 0);
    q->wait();
    ASSERT_EQ(::kill(exiftool, SIGKILL), 0);
    ASSERT_TRUE(test::process_gone(exiftool));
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
  ASSERT_NO_FATAL_FAILURE(kill_commit_mid_write());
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

// ExifTool run by hand on the photo has closed its temporary file and is about to
// rename it over the photo, holding nothing open, when the program commits the
// photo. The program leaves that file alone and says why; ExifTool's rename then
// goes through, and the photo is never lost. A dead writer's leftover in another
// folder is still cleared meanwhile, and that photo committed.
TEST_F(ExifToolLeftoverEndToEnd, AnExifToolRunByHandKeepsItsTemporaryFileAndThePhotoIsNeverLost) {
  const fs::path other_folder = dir_.path() / "other";
  fs::create_directories(other_folder);
  const fs::path other = test::make_jpeg(other_folder / "other.jpg");
  const std::string other_leftover = other.string() + "_exiftool_tmp";
  test::write_bytes(other_leftover, "the half of a copy a killed ExifTool wrote");
  const std::string other_id = "22222222-2222-4222-8222-222222222222";
  const fs::path gate = dir_.path() / "gate";
  fs::create_directories(gate);

  auto q = start();
  catalogue_with_draft(*q);
  {
    db::CatalogPool pool(profile_ / "data" / "quillet.db");
    ASSERT_TRUE(db::testing::catalogue_file(pool, other_id, other_folder, other, {{other_id, "D", "", {}}}));
  }
  test::HeldRenameExifTool by_hand(installed_exiftool(), gate, {"-overwrite_original", "-XMP-dc:Title=By hand", jpg_.string()});
  ASSERT_TRUE(by_hand.held()) << "ExifTool did not reach its rename";
  ASSERT_TRUE(fs::exists(leftover_));

  q->send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  const std::string reply = q->reply_to(2);
  EXPECT_EQ(testing::member_of(reply, {"ok", "committedIds"}), "[\"" + other_id + "\"]") << reply;
  EXPECT_EQ(reply_errors(reply), "photo.jpg: " + leftover_ + ": ExifTool's temporary file is in the way of writing " +
                                     jpg_.string() + "; ExifTool runs as process " + std::to_string(by_hand.pid()) +
                                     " outside this program's writes (another ExifTool may be writing the file): "
                                     "try again when it has finished\n");
  EXPECT_TRUE(fs::exists(leftover_));
  EXPECT_FALSE(fs::exists(other_leftover));
  EXPECT_EQ(test::exiftool_print(other, "-XMP:Title"), "D");

  EXPECT_EQ(by_hand.release(), std::optional<int>(0));
  ASSERT_TRUE(fs::is_regular_file(jpg_));
  EXPECT_EQ(test::exiftool_print(jpg_, "-XMP:Title"), "By hand");
  EXPECT_FALSE(fs::exists(leftover_));

  // Its draft was kept: once ExifTool is done, the commit goes through.
  q->send(R"({"id":3,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  EXPECT_EQ(q->reply_to(3), committed_reply(3));
  EXPECT_EQ(test::exiftool_print(jpg_, "-XMP:Title"), "T");
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

// Two profiles over one folder of new photos (no sidecars yet), each committing
// its own drafts of all of them at the same moment, round after round: each
// instance's write waits for the other's, both commit everything, and no photo, no
// sidecar and no temporary file is lost or left.
TEST(ExifToolSecondInstanceEndToEnd, TwoProfilesCommittingTheSamePhotosAtOnceLoseNothing) {
  constexpr int kPhotos = 6, kRounds = 3;
  TempDir dir;
  const fs::path media = dir / "media";
  fs::create_directories(media);
  std::vector<fs::path> photos;
  std::vector<std::string> ids;
  for (int i = 0; i < kPhotos; ++i) {
    photos.push_back(media / ("tw000" + std::to_string(i) + ".jpg"));
    if (i == 0) {
      test::make_jpeg(photos[0]);
    } else {
      fs::copy_file(photos[0], photos[i]);
    }
    ids.push_back("0000000" + std::to_string(i) + "-3333-4333-8333-333333333333");
  }
  std::vector<std::unique_ptr<Child>> programs;
  std::vector<fs::path> profiles = {dir / "profile-a", dir / "profile-b"};
  for (const fs::path& profile : profiles) {
    programs.push_back(std::make_unique<Child>(QUILLET_BINARY, std::vector<std::string>{},
                                               std::map<std::string, std::string>{{"QUILLET_DATA_DIR", profile.string()}}));
    ASSERT_EQ(programs.back()->call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
    db::CatalogPool pool(profile / "data" / "quillet.db");
    for (int i = 0; i < kPhotos; ++i) ASSERT_TRUE(db::testing::catalogue_file(pool, ids[i], media, photos[i]));
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> titles;
    for (std::size_t p = 0; p < profiles.size(); ++p) {
      titles.push_back(std::string(1, static_cast<char>('A' + p)) + std::to_string(round));
      db::CatalogPool pool(profiles[p] / "data" / "quillet.db");
      for (const std::string& id : ids) ASSERT_TRUE(db::store_metadata_draft(pool, {id, titles[p], "", {"k"}}).ok());
    }
    const int request = 10 + round;
    for (auto& q : programs)
      q->send("{\"id\":" + std::to_string(request) + R"(,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
    for (auto& q : programs) {
      const std::string reply = q->reply_to(request);
      EXPECT_EQ(testing::member_of(reply, {"ok", "successCount"}), std::to_string(kPhotos)) << reply;
      EXPECT_EQ(reply_errors(reply), "") << reply;
    }
    for (const fs::path& photo : photos) {
      ASSERT_TRUE(fs::is_regular_file(photo)) << photo << " is gone";
      const std::string title = test::exiftool_print(photo, "-XMP:Title");
      EXPECT_TRUE(title == titles[0] || title == titles[1]) << photo << ": " << title;
      EXPECT_TRUE(fs::is_regular_file(fs::path(photo).replace_extension(".quillet"))) << photo;
      EXPECT_FALSE(fs::exists(photo.string() + "_exiftool_tmp")) << photo;
    }
  }
  for (auto& q : programs) {
    q->close_stdin();
    EXPECT_EQ(q->wait(), 0);
  }
}

// A commit killed in the middle of ExifTool's write of the photo, and the photo
// gone before the next start, as ExifTool's own fall-back leaves it when its
// rename fails: the temporary file may be all that is left of the photo. The
// start's rollback keeps it and names the photo; nothing waits on it.
TEST_F(ExifToolLeftoverEndToEnd, ATemporaryFileWhosePhotoIsGoneIsKeptByTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(kill_commit_mid_write());
  ASSERT_TRUE(fs::exists(leftover_));
  const auto last_copy = fs::file_size(leftover_);
  fs::remove(jpg_);

  auto q = start();
  EXPECT_EQ(q->call(1, "initialize_app"), R"({"id":1,"ok":null})");
  EXPECT_TRUE(fs::is_empty(profile_ / "data" / "compound-recovery"));
  const std::string named = "photo.jpg: quillet:metadataChangedElsewhere|" + jpg_.string();
  EXPECT_TRUE(q->err_line_seen(named, std::chrono::seconds(5))) << named;
  ASSERT_TRUE(fs::exists(leftover_));
  EXPECT_EQ(fs::file_size(leftover_), last_copy);
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

// ExifTool refuses to write a photo (a PNG named .jpg) and leaves it as it was:
// the commit's rollback has nothing to undo there and runs no ExifTool on it.
TEST_F(ExifToolLeftoverEndToEnd, ARollbackLeavesAPhotoExifToolRefusedAlone) {
  const fs::path png = dir_.path() / "seed.png";
  test::run_ok("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=blue:s=64x48", "-frames:v", "1",
                          png.string()});
  fs::remove(jpg_);
  fs::copy_file(png, jpg_);
  const fs::path log = dir_.path() / "exiftool-starts";
  const fs::path counting = test::write_script(dir_.path() / "counting-exiftool",
                                               "echo started >> '" + log.string() + "'\nexec '" +
                                                   installed_exiftool().string() + "' \"$@\"");
  auto q = std::make_unique<Child>(QUILLET_BINARY, std::vector<std::string>{},
                                   std::map<std::string, std::string>{{"QUILLET_DATA_DIR", profile_.string()},
                                                                      {"QUILLET_EXIFTOOL_PATH", counting.string()}});
  catalogue_with_draft(*q);
  fs::remove(log);

  q->send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  const std::string reply = q->reply_to(2);
  EXPECT_EQ(testing::member_of(reply, {"ok", "committedIds"}), "[]") << reply;
  const std::string refusal = "Error: Not a valid JPG (looks more like a PNG) - " + jpg_.string();
  EXPECT_EQ(reply_errors(reply), "quillet:toolFailed|" + jpg_.string() + ": Not a valid JPG (looks more like a PNG)\n" +
                                     "ExifTool batch: " + refusal +
                                     " 0 image files updated 1 files weren't updated due to errors\n"
                                     "photo.jpg: logical save rejected because these members were not verified: "
                                     "photo.jpg\n")
      << reply;
  // The read of its values for the journal, the write and its read-back.
  EXPECT_EQ(test::read_file(log), "started\nstarted\nstarted\n");
  EXPECT_TRUE(fs::is_empty(profile_ / "data" / "compound-recovery"));
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

// Another program deletes a photo the commit has written while ExifTool writes the
// next: that photo is told as gone, with the system's reason, not as a read-back
// that differs.
TEST_F(ExifToolLeftoverEndToEnd, APhotoGoneAfterItsWriteIsNamedAsGone) {
  // Written first: the commit writes in the order of the assets' ids.
  const fs::path first = test::make_jpeg(media_ / "first.jpg");
  const std::string first_id = "00000000-1111-4111-8111-111111111111";
  auto q = start();
  catalogue_with_draft(*q);
  {
    db::CatalogPool pool(profile_ / "data" / "quillet.db");
    ASSERT_TRUE(db::testing::catalogue_file(pool, first_id, media_, first, {{first_id, "F", "", {}}}));
  }
  q->send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  const pid_t exiftool = test::stop_exiftool_mid_write(q->pid(), leftover_);
  ASSERT_GT(exiftool, 0) << "ExifTool was not caught writing " << jpg_;
  ASSERT_EQ(test::exiftool_print(first, "-XMP:Title"), "F");
  fs::remove(first);
  ASSERT_EQ(::kill(exiftool, SIGCONT), 0);

  const std::string reply = q->reply_to(2);
  EXPECT_EQ(testing::member_of(reply, {"ok", "committedIds"}), "[\"" + std::string(kLeftoverAssetId) + "\"]") << reply;
  const std::string errors = reply_errors(reply);
  EXPECT_NE(errors.find("quillet:fileMissing|" + path_error_text(first, ENOENT) + "\n"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("verifyMismatch"), std::string::npos) << errors;
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

}  // namespace
}  // namespace quillet
