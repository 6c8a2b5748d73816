#include "platform/mounts.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quillet::platform {
namespace {

TEST(MountsTest, ReadsMountPointsWithEscapes) {
  test::TempDir dir;
  test::write_text(dir / "mountinfo",
                   "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                   "90 22 8:17 / /media/ann/My\\040Disk rw,nosuid shared:40 - vfat /dev/sdb1 rw\n"
                   "91 22 8:33 / /mnt/backup rw shared:41 - ext4 /dev/sdc1 rw\n");
  std::vector<std::string> points = read_mount_points(dir / "mountinfo").value();
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/media/ann/My Disk", "/mnt/backup"}));
  EXPECT_FALSE(read_mount_points(dir / "absent").ok());
}

TEST(MountsTest, VolumeRootOfAPath) {
  struct Case {
    const char* path;
    const char* root;
  } cases[] = {{"/media/ann/Disk/a/b.jpg", "/media/ann/Disk"}, {"/run/media/ann/Disk/b.jpg", "/run/media/ann/Disk"},
               {"/mnt/backup/x.jpg", "/mnt/backup"},           {"/media/ann", "/"},
               {"/home/ann/p.jpg", "/"},                       {"/mnt/", "/"}};
  for (const Case& c : cases) EXPECT_EQ(volume_root_of(c.path), std::filesystem::path(c.root)) << c.path;
}

TEST(MountsTest, OnlyListedFoldersArePresentVolumes) {
  test::TempDir dir;
  test::write_text(dir / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  EXPECT_TRUE(volume_root_present("/", dir / "mountinfo"));
  // A folder that exists but is not a mount point is a detached drive's empty mount folder.
  EXPECT_FALSE(volume_root_present(dir.path(), dir / "mountinfo"));
  test::write_text(dir / "mountinfo2", "22 1 8:1 / " + dir.path().string() + " rw - ext4 /dev/sda1 rw\n");
  EXPECT_TRUE(volume_root_present(dir.path(), dir / "mountinfo2"));
}

}  // namespace
}  // namespace quillet::platform
