/*
 * Checks the answers of files_identical: true or false where the two paths can be compared, an
 * error where one does not exist. The tests write small files into a temporary folder of their own
 * and go from content that differs in one byte to links, folders and files without read
 * permission.
 */
#include "profile/portable_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(FilesIdentical, ComparesContentByteForByte) {
  test::TempDir tmp;
  // 204807 bytes. The odd length is no multiple of an even block size, so the last block is only
  // partly filled, and the changed byte lies in it.
  std::string big(200 * 1024 + 7, 'x');
  std::string big_other = big;
  big_other.back() = 'y';
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {big, big, true},
      {big, big_other, false},  // differ only in the last byte, past several blocks
      {"abc", "abcd", false},
  };
  for (const Case& c : cases) {
    write(tmp / "a", c.a);
    write(tmp / "b", c.b);
    Result<bool> r = files_identical(tmp / "a", tmp / "b");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.same) << c.a.size() << " vs " << c.b.size();
  }
}

TEST(FilesIdentical, AFileIsIdenticalToItselfAndThroughALink) {
  test::TempDir tmp;
  write(tmp / "a", "content");
  fs::create_symlink(tmp / "a", tmp / "link");
  EXPECT_TRUE(*files_identical(tmp / "a", tmp / "a"));
  EXPECT_TRUE(*files_identical(tmp / "a", tmp / "link"));
}

TEST(FilesIdentical, FolderIsNotIdenticalAndMissingPathIsAnError) {
  test::TempDir tmp;
  write(tmp / "a", "content");
  fs::create_directory(tmp / "dir");
  Result<bool> folder = files_identical(tmp / "a", tmp / "dir");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  // The same path twice is not enough for true: a file compared with itself above is identical, a
  // folder is not.
  EXPECT_FALSE(*files_identical(tmp / "dir", tmp / "dir"));

  Result<bool> missing = files_identical(tmp / "a", tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(FilesIdentical, DifferentSizesAreAnsweredWithoutOpening) {
  test::TempDir tmp;
  // The sizes are 3 and 4, so the answer is known before any content is read.
  write(tmp / "a", "abc");
  write(tmp / "b", "abcd");
  // Unreadable files: opening them would fail, so a false answer proves they were
  // not opened. (Root ignores permissions; the check is then moot but harmless.)
  ::chmod((tmp / "a").c_str(), 0);
  ::chmod((tmp / "b").c_str(), 0);
  Result<bool> r = files_identical(tmp / "a", tmp / "b");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace quillet
