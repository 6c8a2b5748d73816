// Bounded reads that must not hang or follow something put in a file's place.

#include "lib/read_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

TEST(ReadFilePrefix, RegularFileRuleRefusesOtherKindsAtOnce) {
  test::TempDir dir;
  const fs::path file = dir.path() / "result.json";
  test::write_text(file, "0123456789");
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);

  std::string out;
  EXPECT_EQ(read_file_prefix(file, 4, out, PrefixReadRule::regular_file_no_follow), 0);
  EXPECT_EQ(out, "0123");
  // A FIFO without a writer: refused on the descriptor instead of waited on.
  EXPECT_EQ(read_file_prefix(fifo, 4, out, PrefixReadRule::regular_file), kNotRegularFile);
  EXPECT_EQ(read_file_prefix(dir.path(), 4, out, PrefixReadRule::regular_file), kNotRegularFile);
  EXPECT_EQ(read_file_prefix(link, 100, out, PrefixReadRule::regular_file), 0);
  EXPECT_EQ(out, "0123456789");
  EXPECT_EQ(read_file_prefix(link, 100, out, PrefixReadRule::regular_file_no_follow), ELOOP);
  EXPECT_EQ(read_file_prefix(dir.path() / "missing", 4, out, PrefixReadRule::regular_file), ENOENT);
  // Without a rule a FIFO reads as empty, as before.
  EXPECT_EQ(read_file_prefix(fifo, 4, out), 0);
  EXPECT_EQ(out, "");

  // The whole-file reader takes the same rules.
  EXPECT_EQ(read_whole_file(link, out, nullptr, PrefixReadRule::regular_file_no_follow), ELOOP);
  EXPECT_EQ(read_whole_file(fifo, out, nullptr, PrefixReadRule::regular_file_no_follow), kNotRegularFile);
  EXPECT_EQ(read_whole_file(link, out), 0);
  EXPECT_EQ(out, "0123456789");
  EXPECT_EQ(read_whole_file(file, out, nullptr, PrefixReadRule::regular_file_no_follow), 0);
  EXPECT_EQ(out, "0123456789");
}

TEST(ReadFailureText, RefusalsReadAsNotARegularFile) {
  EXPECT_EQ(read_failure_text(kNotRegularFile), "not a regular file");
  EXPECT_EQ(read_failure_text(ELOOP), "not a regular file");
  EXPECT_EQ(read_failure_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quillet
