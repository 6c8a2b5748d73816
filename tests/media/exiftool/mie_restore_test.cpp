/*
 * Drives the restore of a picture's metadata from a MIE backup in two ways. The first test runs
 * the real exiftool on a JPEG and reads the tags back; the second pins the exact argument list and
 * the error texts, with the tool absent or replaced by a failing script. The flag passed last
 * chooses between erasing plus copying from the backup and erasing alone.
 */
#include "media/exiftool/mie_restore.h"

#include <gtest/gtest.h>

#include "media/exiftool/exiftool_fixtures.h"
#include "lib/errors.h"

namespace quillet::media::exiftool {
namespace {

namespace fs = std::filesystem;
// The suite's helpers, also where a unity batch brings quillet::media::test into scope.
namespace test = ::quillet::test;
using test::TempDir;

TEST(MieRestore, PutsBackTheTagsRemovedSinceTheBackup) {
  TempDir dir;
  const fs::path jpg = test::make_jpeg(dir / "x.jpg");
  test::exiftool_set(jpg, {"-XMP-dc:Title=Kept", "-IPTC:Keywords=alpha", "-EXIF:Artist=Ann"});
  test::run_ok("exiftool", {"-q", "-o", (dir / "b.mie").string(), jpg.string()});
  // A later title is written after the wipe, so the restore must replace a value as well as bring
  // back missing ones.
  test::exiftool_set(jpg, {"-all=", "-XMP-dc:Title=Later"});
  ASSERT_EQ(test::exiftool_print(jpg, "-EXIF:Artist"), "");

  const ToolSearchContext tools = test::real_tools();
  Status st = restore_metadata_from_mie_backup(tools, dir / "b.mie", jpg, false);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "Kept");
  EXPECT_EQ(test::exiftool_print(jpg, "-IPTC:Keywords"), "alpha");
  EXPECT_EQ(test::exiftool_print(jpg, "-EXIF:Artist"), "Ann");

  // A file that had nothing: everything is erased, no backup needed.
  st = restore_metadata_from_mie_backup(tools, dir / "absent.mie", jpg, true);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "");
  EXPECT_EQ(test::exiftool_print(jpg, "-EXIF:Artist"), "");
}

TEST(MieRestore, ArgumentsAndFailures) {
  EXPECT_EQ(mie_restore_arguments("/t/b.mie", "/p/x.jpg", true),
            (std::vector<std::string>{"-overwrite_original", "-api", "largefilesupport=1", "-charset", "filename=UTF8",
                                      "-charset", "IPTC=UTF8", "-all=", "/p/x.jpg"}));
  // Order matters: ExifTool applies these from left to right, so -all= clears the picture before
  // -tagsFromFile copies the backup into it.
  EXPECT_EQ(mie_restore_arguments("/t/b.mie", "/p/x.jpg", false),
            (std::vector<std::string>{"-overwrite_original", "-api", "largefilesupport=1", "-charset", "filename=UTF8",
                                      "-charset", "IPTC=UTF8", "-all=", "-tagsFromFile", "/t/b.mie", "-all:all",
                                      "-icc_profile", "-IPTC:CodedCharacterSet=UTF8", "/p/x.jpg"}));

  TempDir dir;
  for (bool was_empty : {false, true}) {
    // Neither b.mie nor x.jpg exists here, so the missing tool is reported ahead of either missing
    // file, whatever the flag says.
    Status st = restore_metadata_from_mie_backup(test::tools_without_exiftool(), dir / "b.mie", dir / "x.jpg",
                                                 was_empty);
    EXPECT_EQ(st.error(), "quillet:exiftoolRestoreMissing");
  }

  // The backup is checked before ExifTool starts.
  const fs::path marker = dir / "started";
  const fs::path failing = test::write_script(dir / "exiftool", "touch '" + marker.string() + "'; exit 1");
  const ToolSearchContext fake = test::tools_with_exiftool(failing);
  Status st = restore_metadata_from_mie_backup(fake, dir / "b.mie", dir / "x.jpg", false);
  EXPECT_EQ(st.error(), (dir / "b.mie").string() + ": MIE recovery backup is missing");
  EXPECT_FALSE(fs::exists(marker));

  // With the flag set the absent backup does not stop the call, the script runs, and its exit code
  // 1 comes back wrapped with the picture's path.
  st = restore_metadata_from_mie_backup(fake, dir / "b.mie", dir / "x.jpg", true);
  EXPECT_EQ(st.error(), (dir / "x.jpg").string() + ": MIE metadata recovery failed: quillet:toolFailed|ExifTool");
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace quillet::media::exiftool
