#include "platform/open_files.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/file_holder.h"
#include "support/temp_dir.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;
using test::FileHolder;

std::vector<pid_t> holders_of(const fs::path& path) {
  auto holders = processes_holding_file(path);
  EXPECT_TRUE(holders.ok()) << holders.error();
  return holders.ok() ? *holders : std::vector<pid_t>{};
}

TEST(ProcessesHoldingFile, SeesTheProcessThatHoldsTheFileUntilItEnds) {
  test::TempDir dir;
  const fs::path file = dir / "a.jpg_exiftool_tmp";
  test::write_text(file, "partial");
  EXPECT_TRUE(holders_of(file).empty());

  FileHolder holder(file);
  ASSERT_GT(holder.pid(), 0);
  EXPECT_EQ(holders_of(file), std::vector<pid_t>{holder.pid()});
  holder.end();
  EXPECT_TRUE(holders_of(file).empty());
}

// The file itself counts, not the name it is spelt by: a folder reached through a
// link is the same file, a file of the same name elsewhere or one that replaced
// the held file is not.
TEST(ProcessesHoldingFile, MatchesTheFileNotItsName) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  const fs::path file = dir / "real" / "a.tmp";
  test::write_text(file, "x");
  FileHolder through_link(dir / "linked" / "a.tmp");
  EXPECT_EQ(holders_of(file), std::vector<pid_t>{through_link.pid()});
  through_link.end();

  test::write_text(dir / "other" / "a.tmp", "y");
  FileHolder elsewhere(dir / "other" / "a.tmp");
  EXPECT_TRUE(holders_of(file).empty());

  FileHolder old_file(file);
  fs::remove(file);
  test::write_text(file, "new");
  EXPECT_TRUE(holders_of(file).empty());
}

// Processes start and end all the while a scan runs: one that ends halfway
// through being looked at holds nothing, and the scan goes on past it.
TEST(ProcessesHoldingFile, ProcessesEndingDuringTheScanAreNoError) {
  test::TempDir dir;
  const fs::path file = dir / "held";
  test::write_text(file, "x");
  FileHolder holder(file);
  // More of them than cores, so that they keep breaking into the scan.
  cpu_set_t cores;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
  const int churner_count = 2 * CPU_COUNT(&cores) + 4;
  std::atomic<bool> done{false};
  std::vector<std::thread> churners;
  for (int i = 0; i < churner_count; ++i)
    churners.emplace_back([&done] {
      char program[] = "/bin/true";
      char* argv[] = {program, nullptr};
      char* envp[] = {nullptr};
      while (!done) {
        pid_t pid = -1;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp) == 0) ::waitpid(pid, nullptr, 0);
      }
    });
  int failures = 0;
  std::string first_error;
  for (int scan = 0; scan < 300; ++scan) {
    auto holders = processes_holding_file(file);
    if (holders.ok() && *holders == std::vector<pid_t>{holder.pid()}) continue;
    if (failures++ == 0) first_error = holders.ok() ? "wrong holders" : holders.error();
  }
  done = true;
  for (auto& t : churners) t.join();
  EXPECT_EQ(failures, 0) << first_error;
}

TEST(ProcessesHoldingFile, AMissingFileIsAnError) {
  test::TempDir dir;
  auto holders = processes_holding_file(dir / "none");
  ASSERT_FALSE(holders.ok());
  EXPECT_NE(holders.error().find((dir / "none").string()), std::string::npos) << holders.error();
}

}  // namespace
}  // namespace quillet::platform
