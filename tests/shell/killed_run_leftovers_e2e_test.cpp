// What a kill leaves outside the profile's journals, over the real program: the
// files it handed to ExifTool in the temporary folder, and a connector install's
// staging folder. The next start removes them, and nothing a live run or another
// user is using.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectors/package_fixture.h"
#include "db/repository/asset_test_support.h"
#include "lib/tool_run_files.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/exiftool_mid_write.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;

class KilledRunLeftovers : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp_); }
  // The program on the test's profile, writing its temporary files into `tmp_`.
  std::unique_ptr<Child> start_program() {
    auto q = std::make_unique<Child>(
        QUILLET_BINARY, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUILLET_DATA_DIR", profile_.string()}, {"TMPDIR", tmp_.string()}});
    EXPECT_TRUE(q->started());
    return q;
  }
  // The names in `tmp_` that the program wrote for the process `writer`.
  std::vector<std::string> run_files_of(pid_t writer) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      const std::string name = entry.path().filename().string();
      if (tool_run_file_pid(name) == writer) names.push_back(name);
    }
    return names;
  }

  test::TempDir dir_;
  fs::path profile_ = dir_ / "profile";
  fs::path tmp_ = dir_ / "tmp";
};

// A commit killed while ExifTool writes leaves its request and file list in the
// temporary folder, with the metadata being written; the next start removes them.
TEST_F(KilledRunLeftovers, ExifToolsFilesOfAKilledCommitGoAtTheNextStart) {
  const fs::path media = dir_ / "media";
  fs::create_directories(media);
  const std::vector<fs::path> files = {test::make_jpeg(media / "a.jpg"), test::make_jpeg(media / "b.jpg")};
  test::lengthen_for_a_slow_write(files.back());
  {
    auto q = start_program();
    EXPECT_EQ(q->call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
    {
      db::CatalogPool pool(profile_ / "data" / "quillet.db");
      for (size_t i = 0; i < files.size(); ++i) {
        const std::string id = "5555555" + std::to_string(i) + "-5555-4555-8555-555555555555";
        ASSERT_TRUE(db::testing::catalogue_file(pool, id, media, files[i],
                                                {{id, "Secret title", "Secret description", {"secret"}}}));
      }
    }
    q->send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
    const pid_t exiftool = test::stop_exiftool_mid_write(q->pid(), files.back().string() + "_exiftool_tmp");
    ASSERT_GT(exiftool, 0) << "ExifTool was not caught writing " << files.back();
    const pid_t killed = q->pid();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    q->wait();
    ASSERT_EQ(::kill(exiftool, SIGKILL), 0);
    ASSERT_TRUE(test::process_gone(exiftool));
    const std::vector<std::string> left = run_files_of(killed);
    ASSERT_EQ(left.size(), 2u) << "the killed commit's ExifTool files";
    for (const std::string& name : left)
      EXPECT_TRUE(name.starts_with("vantorel-metadata-") || name.starts_with("vantorel-files-")) << name;
  }
  // A live writer's file stays.
  const fs::path live = tool_run_file_path(ToolRunFile::exiftool_args, new_tool_run_id(ToolRunFile::exiftool_args));
  test::write_text(tmp_ / live.filename(), "-ver\n");

  auto q = start_program();
  EXPECT_EQ(q->call(1, "get_app_info").find(R"("ok":)"), std::string(R"({"id":1,)").size());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp_)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{live.filename().string()});
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

// The start removes, in the temporary folder, the files of every naming of a run
// whose writer is dead, older than its own start and this user's; what a live
// writer, another user or a writer since the start has there stays, and so does
// every other name (the namings of before, which held no pid, among them), a link
// at such a name (and what it leads to) and a folder.
TEST_F(KilledRunLeftovers, TheStartRemovesOnlyDeadWritersRunFilesFromTheTemporaryFolder) {
  const long dead = test::ended_process_id();
  const std::string hex = "0b6f2d6e4d7a4c559a3b2f1e0c9d8a7b";
  const std::string uuid = "0b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  const auto named = [](const std::string& lead, const std::string& id, long pid, const std::string& extension) {
    return lead + id + "." + std::to_string(pid) + extension;
  };
  const std::vector<std::string> gone = {
      named("vantorel-exiftool-", hex, dead, ".args"), named("vantorel-files-", hex, dead, ".args"),
      named("vantorel-metadata-", hex, dead, ".json"), named("vantorel-strip-", hex, dead, ".args"),
      named("vantorel-restore-", hex, dead, ".json"),  named("quillet-ps-", uuid, dead, ".eps"),
  };
  const std::string others = named("vantorel-metadata-", "4" + hex.substr(1), dead, ".json");
  const std::string since_start = named("vantorel-restore-", "1" + hex.substr(1), dead, ".json");
  const std::string link = named("vantorel-strip-", "2" + hex.substr(1), dead, ".args");
  const std::string folder = named("vantorel-files-", "3" + hex.substr(1), dead, ".args");
  const std::vector<std::string> kept = {
      named("vantorel-exiftool-", hex, ::getpid(), ".args"),  // a live writer's
      named("quillet-ps-", uuid, ::getpid(), ".eps"),
      "vantorel-exiftool-" + hex + ".args",  // the namings of before
      "vantorel-metadata-" + hex + ".json",
      "quillet-ps-" + uuid + ".eps",
      named("vantorel-exiftool-", hex, dead, ".json"),  // look-alikes
      "vantorel-exiftool-" + hex + ".0" + std::to_string(dead) + ".args",
      named("vantorel-exiftool-", "0B6F2D6E4D7A4C559A3B2F1E0C9D8A7B", dead, ".args"),
      named("quillet-ps-", hex, dead, ".eps"),
      named("vantorel-thumb-", hex, dead, ".args"),
      others,
      since_start,
  };
  const auto a_minute_ago = fs::file_time_type::clock::now() - 1min;
  for (const std::string& name : gone) test::write_text(tmp_ / name, "/photos/a.jpg\n");
  for (const std::string& name : kept) test::write_text(tmp_ / name, "/photos/a.jpg\n");
  for (const std::string& name : gone) fs::last_write_time(tmp_ / name, a_minute_ago);
  for (const std::string& name : kept) fs::last_write_time(tmp_ / name, a_minute_ago);
  fs::last_write_time(tmp_ / since_start, fs::file_time_type::clock::now() + 1h);
  const bool other_user = ::geteuid() == 0 && ::chown((tmp_ / others).c_str(), 65534, 65534) == 0;
  test::write_text(dir_ / "elsewhere.txt", "someone else's");
  fs::create_symlink(dir_ / "elsewhere.txt", tmp_ / link);
  // The link itself as old as the rest.
  const timespec then[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp_ / link).c_str(), then, AT_SYMLINK_NOFOLLOW), 0);
  fs::create_directory(tmp_ / folder);

  auto q = start_program();
  EXPECT_EQ(q->call(1, "get_app_info").find(R"("ok":)"), std::string(R"({"id":1,)").size());
  for (const std::string& name : gone) EXPECT_FALSE(fs::exists(tmp_ / name)) << name;
  for (const std::string& name : kept) {
    if (name == others && !other_user) continue;
    EXPECT_TRUE(fs::exists(tmp_ / name)) << name;
  }
  EXPECT_TRUE(fs::is_symlink(tmp_ / link));
  EXPECT_EQ(test::read_text(dir_ / "elsewhere.txt"), "someone else's");
  EXPECT_TRUE(fs::is_directory(tmp_ / folder));
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

// An install killed while it writes its files leaves its staging folder in the
// profile; the next start removes it, before any install.
TEST_F(KilledRunLeftovers, AKilledConnectorInstallsStagingGoesAtTheNextStart) {
  const fs::path package = dir_ / "bulky.zip";
  connectors::test::write_bulky_package(package, 200, 512'000);

  const fs::path connectors_dir = profile_ / "automation" / "connectors";
  const auto staging = [&] {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(connectors_dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(".installing-")) found.push_back(it->path());
    return found;
  };
  {
    auto q = start_program();
    q->send(R"({"id":1,"cmd":"install_automation_connector","args":{"request":{"packagePath":")" + package.string() +
            R"("}}})");
    ASSERT_TRUE(test::wait_until([&] { return !staging().empty(); }, 60s)) << "the install never staged";
    ASSERT_EQ(::kill(q->pid(), SIGKILL), 0);
    q->wait();
  }
  const std::vector<fs::path> left = staging();
  ASSERT_EQ(left.size(), 1u);
  ASSERT_FALSE(fs::exists(connectors_dir / "bulky")) << "the install finished before the kill";

  auto q = start_program();
  EXPECT_EQ(q->call(2, "get_app_info").find(R"("ok":)"), std::string(R"({"id":2,)").size());
  EXPECT_FALSE(fs::exists(left.front())) << "the killed install's staging stayed";
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

}  // namespace
}  // namespace quillet
