#include "platform/open_files.h"

#include <gtest/gtest.h>

#include <filesystem>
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

TEST(ProcessesHoldingFile, AMissingFileIsAnError) {
  test::TempDir dir;
  auto holders = processes_holding_file(dir / "none");
  ASSERT_FALSE(holders.ok());
  EXPECT_NE(holders.error().find((dir / "none").string()), std::string::npos) << holders.error();
}

}  // namespace
}  // namespace quillet::platform
