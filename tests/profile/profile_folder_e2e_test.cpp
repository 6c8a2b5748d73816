// What the real program meets in its profile folder: a disk that is full, a folder
// where the lock file goes, and temporary files that writers left there.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/telemetry.h"
#include "db/db_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "lib/uuid.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/file_size_limit.h"
#include "support/missing_tool.h"
#include "support/process_gone.h"
#include "support/small_disk.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;

class ProfileFolderEndToEnd : public ::testing::Test {
 protected:
  Child program(const fs::path& profile, std::vector<std::string> args = {}) {
    return Child(QUILLET_BINARY, std::move(args),
                 {{"QUILLET_DATA_DIR", profile.string()},
                  {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                  {cloud::kTelemetryOptOutVariable, "1"}});
  }
  // Starts the program on the profile and sees it answer: the profile is made.
  void first_start(const fs::path& profile) {
    Child q = program(profile);
    ASSERT_NE(q.call(1, "get_app_info").find("\"ok\""), std::string::npos);
    q.close_stdin();
    ASSERT_EQ(q.wait(), 0);
  }
  static std::string all_of_stderr(Child& q) {
    std::string text;
    while (auto line = q.err_line(std::chrono::seconds(5))) text += *line + "\n";
    return text;
  }

  TempDir dir_;
};

// With the profile's disk full, a command that changes files fails, if at all, for
// its own write, never as if a relocation were waiting to be recovered.
TEST_F(ProfileFolderEndToEnd, AFullProfileDiskBlocksNoCommandForARecoveryThatIsNotPending) {
  test::SmallDisk disk(dir_ / "disk", 8 << 20);
  if (!disk.ready()) QUILLET_SKIP_MISSING("a small disk of the test's own: " + disk.error());
  const fs::path profile = disk.folder() / "profile";
  ASSERT_NO_FATAL_FAILURE(first_start(profile));
  const std::string id = new_uuid_v4();
  {
    const fs::path photo = dir_ / "ws" / "photo.jpg";
    test::write_text(photo, "bytes");
    db::Connection c = db::testing::open_db(profile / "data" / "quillet.db");
    db::testing::add_asset(c, id, {.path = photo.string(), .root = photo.parent_path().string(), .size = 5});
  }

  Child q = program(profile);
  ASSERT_NE(q.call(1, "get_app_info").find("\"ok\""), std::string::npos);
  ASSERT_TRUE(disk.fill());
  q.send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[")" + id + R"("]}})");
  const std::string commit = q.reply_to(2);
  q.send(R"({"id":3,"cmd":"set_asset_status","args":{"request":{"assetIds":[")" + id + R"("],"markerName":"mine"}}})");
  const std::string status = q.reply_to(3);
  for (const std::string& reply : {commit, status}) {
    EXPECT_NE(reply, "");
    EXPECT_EQ(reply.find("is blocked by"), std::string::npos) << reply;
  }
  // The status has to write, and says why it cannot.
  EXPECT_TRUE(status.find("No space left on device") != std::string::npos ||
              status.find("database or disk is full") != std::string::npos)
      << status;
  disk.free_space();
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// A backup on a full disk says that the disk is full: when a file is larger than
// the space left, and when not even the catalog's shared-memory file can be made.
TEST_F(ProfileFolderEndToEnd, ABackupOnAFullDiskGivesTheRealCause) {
  test::SmallDisk disk(dir_ / "disk", 8 << 20);
  if (!disk.ready()) QUILLET_SKIP_MISSING("a small disk of the test's own: " + disk.error());
  struct Case {
    fs::path profile;
    std::size_t space_left;
  } cases[] = {{disk.folder() / "large", 64 << 10}, {disk.folder() / "plain", 0}};
  for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(first_start(c.profile));
  // Every file of the profile is backed up.
  test::write_text(cases[0].profile / "large.bin", std::string(256 << 10, 'x'));

  for (const Case& c : cases) {
    ASSERT_TRUE(disk.fill(c.space_left));
    Child backup = program(c.profile, {"--backup-profile", c.profile.string()});
    EXPECT_EQ(backup.wait(), 1) << c.profile;
    const std::string said = all_of_stderr(backup);
    const Result<json::Value> error = json::parse_json_value(said);
    ASSERT_TRUE(error.ok()) << said;
    const json::Value* text = error->find("error");
    ASSERT_TRUE(text && text->is_string()) << said;
    EXPECT_NE(text->as_string().find("No space left on device (os error 28)"), std::string::npos) << said;
  }
}

// A write past the file-size limit (`ulimit -f`, `prlimit`) fails with its cause,
// in the application and on the profile command line, and the program goes on:
// the limit's signal would otherwise end it at that write, with no answer.
TEST_F(ProfileFolderEndToEnd, AWritePastTheFileSizeLimitFailsWithItsCause) {
  const fs::path profile = dir_ / "profile";
  ASSERT_NO_FATAL_FAILURE(first_start(profile));
  constexpr std::string_view kTooLarge = "File too large (os error 27)";
  Child q = program(profile);
  ASSERT_NE(q.call(1, "get_app_info").find("\"ok\""), std::string::npos);
  const Result<json::Value> loaded = json::parse_json_value(q.call(2, "load_settings"));
  ASSERT_TRUE(loaded.ok() && loaded->find("ok"));
  ASSERT_TRUE(test::limit_file_size(q.pid(), 1));
  const std::string saved =
      q.call(3, "save_settings", R"({"settingsValue":)" + json::write_compact(*loaded->find("ok")) + "}");
  EXPECT_NE(saved.find(kTooLarge), std::string::npos) << saved;
  // The catalog's write says what the system said, not only that it failed.
  const std::string created = q.call(4, "create_collection", R"({"title":"Limited"})");
  EXPECT_NE(created.find("disk I/O error: " + std::string(kTooLarge)), std::string::npos) << created;
  ASSERT_TRUE(test::limit_file_size(q.pid(), RLIM_INFINITY));
  EXPECT_NE(q.call(5, "create_collection", R"({"title":"Limited"})").find("\"ok\""), std::string::npos);
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);

  // The command line's limit is the one its shell handed it.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &own), 0);
  rlimit lowered = own;
  lowered.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  Child backup = program(profile, {"--backup-profile", profile.string()});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &own), 0);
  EXPECT_EQ(backup.wait(), 1);
  const std::string said = all_of_stderr(backup);
  EXPECT_NE(said.find(kTooLarge), std::string::npos) << said;
}

// A folder where the lock file goes is named at the start; the profile is not
// taken for one another instance has open.
TEST_F(ProfileFolderEndToEnd, AFolderAtTheLockFilesPlaceIsNamedAtTheStart) {
  const fs::path profile = dir_ / "profile";
  fs::create_directories(profile / ".profile.lock");
  Child q = program(profile);
  q.close_stdin();
  EXPECT_NE(q.wait(), 0);
  const std::string said = all_of_stderr(q);
  EXPECT_NE(said.find((profile / ".profile.lock").string() + ": a directory is in the way of the profile lock file"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("already open"), std::string::npos) << said;
}

// At the start, the temporary files of writes whose writer has died go; one whose
// writer still runs (here the test itself) stays.
TEST_F(ProfileFolderEndToEnd, TheStartRemovesOnlyTemporariesOfWritersThatAreGone) {
  const fs::path profile = dir_ / "profile";
  ASSERT_NO_FATAL_FAILURE(first_start(profile));
  const std::string dead = std::to_string(test::ended_process_id());
  const fs::path gone[] = {profile / ("settings.json." + dead + ".3.tmp"),
                           profile / "data" / ("sidecar-republish.json." + dead + ".1.tmp")};
  const fs::path kept = profile / ("settings.json." + std::to_string(::getpid()) + ".4.tmp");
  for (const fs::path& file : gone) test::write_text(file, "left");
  test::write_text(kept, "being written");

  Child q = program(profile);
  ASSERT_NE(q.call(1, "get_app_info").find("\"ok\""), std::string::npos);
  for (const fs::path& file : gone) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(kept));
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
