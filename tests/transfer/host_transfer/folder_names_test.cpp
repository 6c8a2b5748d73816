/*
 * Feeds raw MLSD and LIST lines to the folder name parser and checks which names survive, in which
 * order, and which names count as usable.
 */
#include "transfer/host_transfer/folder_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::transfer::host_transfer {
namespace {

using Names = std::vector<std::string>;

TEST(FtpFolderNames, MlsdKeepsDirectoriesOnlyAndSkipsOtherTypes) {
  const Names lines = {"Type=DIR;Modify=20240101000000; b",  "type=dir; B",        "type=file;size=3; f.jpg",
                       "type=cdir; .",                         "type=pdir; ..",      "type=link; l",
                       "type=dir; a",                          "no facts here",      "type=dir; b",
                       "type=dir; bad/name",                   "type=dir;   padded  "};
  // Six of the eleven lines are directories, whatever the case of the type. The second "b" and the
  // name with a slash drop out, leaving four, trimmed and sorted without regard to case.
  EXPECT_EQ(collect_ftp_folder_names(lines, true), (Names{"a", "B", "b", "padded"}));
}

TEST(FtpFolderNames, UnixAndDosListLines) {
  const Names lines = {
      "drwxr-xr-x    2 1001     1001         4096 Dec 17 04:33 b",
      "drwxr-sr-x    2 ftp      ftp          4096 Jan  1  2024 two words",
      "-rw-r--r--    1 1001     1001            1 Dec 17 04:33 photo.jpg",
      "lrwxrwxrwx    1 1001     1001            1 Dec 17 04:33 link -> b",
      "dr?xr-xr-x    2 1001     1001         4096 Dec 17 04:33 odd",
      "total 12",
      "12-17-24  04:33AM       <DIR>          Dos Folder",
      "12-17-24  04:33PM            1,024 dos.jpg",
      "drwxr-xr-x    2 1001     1001         4096 Dec 17 04:33 ..",
  };
  // The setgid folder and the DOS one are kept. The line with "?" among its permissions is dropped
  // although it starts with "d", and so is "..".
  EXPECT_EQ(collect_ftp_folder_names(lines, false), (Names{"b", "Dos Folder", "two words"}));
}

TEST(FtpFolderNames, SafeNames) {
  // The last is U+0085, a control character that takes two bytes in UTF-8.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "tab\there", "del\x7f", "c1\xc2\x85"})
    EXPECT_FALSE(is_safe_folder_name(bad)) << bad;
  // U+00A0 lies just past those controls and is allowed. The literal is split because "\xa0b"
  // would read "b" as another hex digit.
  for (const char* good : {"a", "...", "Фото 2024", "n\xc2\xa0" "b"}) EXPECT_TRUE(is_safe_folder_name(good)) << good;
}

}  // namespace
}  // namespace quillet::transfer::host_transfer
