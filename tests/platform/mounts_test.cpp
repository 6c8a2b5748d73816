/*
 * Feeds hand-written mountinfo and fstab files to the mount helpers, so those answers do not
 * depend on what the machine has mounted. The tests go from parsing mount points, through finding
 * a volume root from a path's spelling, to deciding from both tables whether a folder's volume is
 * mounted.
 */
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
  // The mount point is the fifth field, after the root within the file system. The file spells a
  // space as the octal escape \040, so My\040Disk comes back as "My Disk".
  std::vector<std::string> points = read_mount_points(dir / "mountinfo").value();
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/media/ann/My Disk", "/mnt/backup"}));
  EXPECT_FALSE(read_mount_points(dir / "absent").ok());
}

TEST(MountsTest, VolumeRootOfAPath) {
  // A volume lies two names below /media and /run/media and one below /mnt. Paths that stop short
  // of that, such as /media/ann or /mnt/, belong to "/".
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

TEST(MountsTest, FstabMountPointsDecideTheVolumeOfAFolder) {
  test::TempDir dir;
  const std::filesystem::path point = dir / "drive";
  std::filesystem::create_directories(point / "shots");
  test::write_text(dir / "fstab",
                   "# comment\n"
                   "UUID=1 / ext4 defaults 0 1\n"
                   "UUID=2 none swap sw 0 0\n"
                   "UUID=3 " + point.string() + " ext4 nofail 0 2\n");
  // The comment and the swap line, whose mount point is "none", are left out.
  EXPECT_EQ(read_fstab_mount_points(dir / "fstab").value(), (std::vector<std::string>{"/", point.string()}));
  test::write_text(dir / "unmounted", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  test::write_text(dir / "mounted", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                    "30 22 8:3 / " + point.string() + " rw - ext4 /dev/sdb1 rw\n");
  // Both share the fstab and differ only in the mountinfo; the folders on disk stay the same.
  const MountTables detached{dir / "unmounted", dir / "fstab"};
  const MountTables attached{dir / "mounted", dir / "fstab"};
  // The empty mount folder of a detached drive is not the drive.
  EXPECT_FALSE(folder_volume_mounted(point / "shots", detached));
  EXPECT_FALSE(folder_volume_mounted(point, detached));
  EXPECT_TRUE(folder_volume_mounted(point / "shots", attached));
  // Folders outside every listed volume lie on "/"; a missing fstab changes nothing for them.
  EXPECT_TRUE(folder_volume_mounted(dir.path(), detached));
  // "drive2" begins with the same letters as "drive" but does not lie below it; a plain text
  // prefix match would give it the detached volume and answer false.
  EXPECT_TRUE(folder_volume_mounted(dir / "drive2", detached));
  EXPECT_TRUE(folder_volume_mounted(dir.path(), MountTables{dir / "unmounted", dir / "absent"}));
}

}  // namespace
}  // namespace quillet::platform
