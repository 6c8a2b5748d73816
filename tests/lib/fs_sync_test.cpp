#include "lib/fs_sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "support/temp_dir.h"

namespace quillet {
namespace {

TEST(FlushFolder, FolderFlushesOthersFail) {
  test::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  int err = -1;
  EXPECT_TRUE(flush_folder(tmp.path(), err::toolFailed, &err).ok());
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(flush_folder("", err::toolFailed, &err).ok());  // the current folder
  auto missing = flush_folder(tmp / "missing", err::settingsWrite, &err);
  EXPECT_EQ(missing.error(), "quillet:settingsWrite|No such file or directory (os error 2)");
  EXPECT_EQ(err, ENOENT);
  EXPECT_FALSE(flush_folder(tmp / "file", err::toolFailed, &err).ok());
  EXPECT_EQ(err, ENOTDIR);
}

// procfs cannot flush folders (fsync gives EINVAL): nothing is left to flush there.
TEST(FlushFolder, FileSystemWithoutFolderFlushCountsAsFlushed) {
  int err = -1;
  EXPECT_TRUE(flush_folder("/proc", err::toolFailed, &err).ok());
  EXPECT_EQ(err, 0);
}

}  // namespace
}  // namespace quillet
