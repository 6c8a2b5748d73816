#include "media/exiftool/exiftool_leftover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "media/exiftool/exiftool_fixtures.h"
#include "support/file_holder.h"

namespace quillet::media::exiftool {
namespace {

namespace fs = std::filesystem;
// The suite's helpers, also where a unity batch brings quillet::media::test into scope.
namespace test = ::quillet::test;
using test::TempDir;

// ExifTool's answer to a title write of `file`: empty on success, else its error.
std::string exiftool_write_error(const fs::path& file) {
  auto exe = locate_tool("exiftool", "QUILLET_UNUSED_PATH", test::real_tools());
  if (!exe) return "exiftool not found";
  auto out = run_tool(*exe, {"-q", "-overwrite_original", "-XMP-dc:Title=New", file.string()}, std::stop_token(), "cancelled");
  if (!out.ok()) return out.error();
  return out->status == 0 ? "" : out->stderr_bytes;
}

std::string removal_line(const std::string& leftover) {
  return "Removed ExifTool's leftover temporary file " + leftover + ": no process holds it open\n";
}

TEST(ExifToolLeftover, APlacedLeftoverBlocksExifToolUntilItIsRemovedAndLogged) {
  TempDir dir;
  const fs::path jpg = test::make_jpeg(dir / "a.jpg");
  const std::string leftover = exiftool_leftover_path(jpg.string());
  EXPECT_EQ(leftover, jpg.string() + "_exiftool_tmp");

  ::testing::internal::CaptureStderr();
  Status nothing = clear_exiftool_leftover(jpg.string());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(nothing.ok()) << nothing.error();

  test::write_bytes(leftover, "partial copy");
  EXPECT_NE(exiftool_write_error(jpg).find("Temporary file already exists"), std::string::npos);
  ::testing::internal::CaptureStderr();
  Status cleared = clear_exiftool_leftover(jpg.string());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), removal_line(leftover));
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(exiftool_write_error(jpg), "");
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "New");
}

TEST(ExifToolLeftover, OneHeldOpenStaysWithAnErrorUntilItsHolderEnds) {
  TempDir dir;
  const fs::path jpg = test::make_jpeg(dir / "a.jpg");
  const std::string leftover = exiftool_leftover_path(jpg.string());
  test::write_bytes(leftover, "being written");
  test::FileHolder writer(leftover);

  ::testing::internal::CaptureStderr();
  Status held = clear_exiftool_leftover(jpg.string());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), leftover + ": ExifTool's temporary file is in the way of writing " + jpg.string() +
                              "; it is held open by process " + std::to_string(writer.pid()) +
                              " (another ExifTool may be writing the file): try again when it has finished");
  EXPECT_EQ(test::read_file(leftover), "being written");

  writer.end();
  ::testing::internal::CaptureStderr();
  Status cleared = clear_exiftool_leftover(jpg.string());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), removal_line(leftover));
  EXPECT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_FALSE(fs::exists(leftover));
}

TEST(ExifToolLeftover, AFolderInTheWayIsNotRemoved) {
  TempDir dir;
  const fs::path jpg = test::make_jpeg(dir / "a.jpg");
  const std::string leftover = exiftool_leftover_path(jpg.string());
  fs::create_directories(fs::path(leftover) / "inside");
  Status st = clear_exiftool_leftover(jpg.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), leftover + ": ExifTool's temporary file is in the way of writing " + jpg.string() +
                            " and is not a regular file");
  EXPECT_TRUE(fs::exists(fs::path(leftover) / "inside"));
}

}  // namespace
}  // namespace quillet::media::exiftool
