#include "media/exiftool/exiftool_leftover.h"

#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "lib/error_codes.h"
#include "lib/errors.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "platform/folder_walk.h"
#include "platform/owned_children.h"
#include "support/file_holder.h"
#include "support/outside_exiftool.h"
#include "support/process_gone.h"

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

ExifToolWriteLock lock_for(const fs::path& file) {
  Result<ExifToolWriteLock> lock = ExifToolWriteLock::take({file.string()}, std::stop_token());
  EXPECT_TRUE(lock.ok()) << lock.error();
  return std::move(*lock);
}

// What the look at the leftover beside `file` gave: "" when nothing is in the way
// any more, the text of one that stays, or "error: " and the error.
std::string clear(const fs::path& file) {
  Result<std::optional<std::string>> cleared = lock_for(file).clear_leftover(file.string());
  if (!cleared) return "error: " + cleared.error();
  return cleared->value_or("");
}

std::stop_token stopped() {
  std::stop_source source;
  source.request_stop();
  return source.get_token();
}

TEST(ExifToolLeftover, APlacedLeftoverBlocksExifToolUntilItIsRemovedAndLogged) {
  TempDir dir;
  const fs::path jpg = test::make_jpeg(dir / "a.jpg");
  const std::string leftover = exiftool_leftover_path(jpg.string());
  EXPECT_EQ(leftover, jpg.string() + "_exiftool_tmp");

  ::testing::internal::CaptureStderr();
  const std::string nothing = clear(jpg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(nothing, "");

  test::write_bytes(leftover, "partial copy");
  EXPECT_NE(exiftool_write_error(jpg).find("Temporary file already exists"), std::string::npos);
  ::testing::internal::CaptureStderr();
  const std::string cleared = clear(jpg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), removal_line(leftover));
  EXPECT_EQ(cleared, "");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(exiftool_write_error(jpg), "");
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "New");
}

TEST(ExifToolLeftover, OneHeldOpenStaysUntilItsHolderEnds) {
  TempDir dir;
  const fs::path jpg = test::make_jpeg(dir / "a.jpg");
  const std::string leftover = exiftool_leftover_path(jpg.string());
  test::write_bytes(leftover, "being written");
  test::FileHolder writer(leftover);

  ::testing::internal::CaptureStderr();
  const std::string held = clear(jpg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(held, leftover + ": ExifTool's temporary file is in the way of writing " + jpg.string() +
                      "; it is held open by process " + std::to_string(writer.pid()) +
                      " (another ExifTool may be writing the file): try again when it has finished");
  EXPECT_EQ(test::read_file(leftover), "being written");

  writer.end();
  ::testing::internal::CaptureStderr();
  const std::string cleared = clear(jpg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), removal_line(leftover));
  EXPECT_EQ(cleared, "");
  EXPECT_FALSE(fs::exists(leftover));
}

// With no process at all about, a temporary file stays when it may be all that is
// left of its file, when it is not a plain file, or when another user's ExifTool
// may be writing it, root's look included.
TEST(ExifToolLeftover, OneThatMayBeTheLastCopyOrNotOursStays) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& file, const fs::path& leftover)> make;  // false: cannot be made here
    std::string why;
  };
  const std::vector<Case> cases = {
      {"its file gone", [](const fs::path& file, const fs::path&) { return fs::remove(file); },
       "; the file itself is gone, and this may be all that is left of it"},
      {"its file a folder now",
       [](const fs::path& file, const fs::path&) { return fs::remove(file) && fs::create_directory(file); },
       "; the file itself is gone, and this may be all that is left of it"},
      {"another user's",
       [](const fs::path&, const fs::path& leftover) { return ::chown(leftover.c_str(), 65534, 65534) == 0; },
       "; it belongs to another user, whose ExifTool may still be writing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path jpg = test::make_jpeg(dir / "a.jpg");
    const fs::path leftover = exiftool_leftover_path(jpg.string());
    test::write_bytes(leftover, "the photo, renamed back too late");
    if (!c.make(jpg, leftover)) {
      ASSERT_NE(::geteuid(), 0u) << "could not make the case";
      continue;  // only root can give a file away
    }
    EXPECT_EQ(clear(jpg), leftover.string() + ": ExifTool's temporary file is in the way of writing " + jpg.string() +
                              c.why);
    EXPECT_EQ(test::read_file(leftover), "the photo, renamed back too late");
  }
}

TEST(ExifToolLeftover, AFolderInTheWayIsNotRemoved) {
  TempDir dir;
  const fs::path jpg = test::make_jpeg(dir / "a.jpg");
  const std::string leftover = exiftool_leftover_path(jpg.string());
  fs::create_directories(fs::path(leftover) / "inside");
  EXPECT_EQ(clear(jpg), leftover + ": ExifTool's temporary file is in the way of writing " + jpg.string() +
                            " and is not a regular file");
  EXPECT_TRUE(fs::exists(fs::path(leftover) / "inside"));
}

// A live ExifTool holds nothing open between the close of its temporary file and
// its rename. One that no live run of the program owns (run by hand, or left by a
// killed run) keeps a leftover in place while it may be working in the file's
// folder; one of a live run (which writes only under the lock), or one at work
// elsewhere, keeps nothing. Stood in for by Perl idling with ExifTool's name and
// arguments on its command line.
TEST(ExifToolLeftover, AnExifToolThatMayBeWritingTheFileKeepsItsTemporaryFile) {
  TempDir dir;
  const fs::path media = dir / "media";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(media);
  fs::create_directories(elsewhere);
  const fs::path jpg = test::make_jpeg(media / "a.jpg");
  const fs::path other = test::make_jpeg(elsewhere / "b.jpg");
  const fs::path leftover = exiftool_leftover_path(jpg.string());
  test::write_text(dir / "names-the-file.args", "-overwrite_original\n  " + jpg.string() + "  \n");
  test::write_text(dir / "names-another.args", "# " + jpg.string() + "\n" + other.string() + "\n");
  const std::string dead_mark = std::string(platform::kOwnerMarkVariable) + "=" +
                                platform::owner_mark_value(dir / "profile", std::to_string(test::ended_process_id()) + "-1");
  const std::string live_mark = std::string(platform::kOwnerMarkVariable) + "=" +
                                platform::owner_mark_value(dir / "profile", platform::this_run_id());

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"run by hand on the file", {"-XMP-dc:Title=Mine", jpg.string()}, {}, true},
      {"on the file, from its folder", {"a.jpg"}, {}, true},
      {"on the file's folder", {"-overwrite_original", media.string()}, {}, true},
      {"on a folder above, recursively", {"-r", dir.path().string()}, {}, true},
      {"reading its arguments from standard input", {"-stay_open", "True", "-@", "-"}, {}, true},
      {"through an argument file that names the file", {"-@", (dir / "names-the-file.args").string()}, {}, true},
      {"through an argument file that cannot be read", {"-@", (dir / "gone.args").string()}, {}, true},
      {"left running by a killed run", {jpg.string()}, {dead_mark}, true},
      {"of a live run", {jpg.string()}, {live_mark}, false},
      {"at work in another folder", {"-charset", "filename=UTF8", other.string()}, {}, false},
      {"through an argument file that names another folder", {"-@", (dir / "names-another.args").string()}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_bytes(leftover, "partial copy");
    std::vector<std::string> args = {"-e", "sleep 600", "/usr/bin/exiftool"};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    test::OutsideProcess exiftool("/usr/bin/perl", args, c.environment, media);
    ASSERT_GT(exiftool.pid(), 0);

    ::testing::internal::CaptureStderr();
    const std::string answer = clear(jpg);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.stays) {
      EXPECT_EQ(answer, leftover.string() + ": ExifTool's temporary file is in the way of writing " + jpg.string() +
                            "; ExifTool runs as process " + std::to_string(exiftool.pid()) +
                            " outside this program's writes (another ExifTool may be writing the file): try again "
                            "when it has finished");
      EXPECT_TRUE(fs::exists(leftover));
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(answer, "");
      EXPECT_FALSE(fs::exists(leftover));
      EXPECT_EQ(log, removal_line(leftover.string()));
    }
  }
}

// The lock is flock's on the folder's own descriptor: another open of the folder
// (another instance, or another thread of this one) waits for it, a stop ends the
// wait, and the thread that holds it takes it again at once (a write's rollback).
TEST(ExifToolWriteLock, AnotherOpenWaitsWhileTheSameThreadTakesItAgain) {
  TempDir dir;
  const fs::path jpg = dir / "a.jpg";
  {
    const platform::UniqueFd other_instance = platform::open_folder(dir.path());
    ASSERT_EQ(platform::lock_folder(other_instance.get(), false), 0);
    Result<ExifToolWriteLock> waited = ExifToolWriteLock::take({jpg.string()}, stopped());
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), coded_error_code_only(err::automationPreparationCancelled));
  }

  std::optional<ExifToolWriteLock> held = lock_for(jpg);
  const platform::UniqueFd probe = platform::open_folder(dir.path());
  EXPECT_EQ(platform::lock_folder(probe.get(), false), EWOULDBLOCK);
  // Taken again by this thread without waiting, even where a wait would be stopped
  // at once; another thread waits.
  std::optional<Result<ExifToolWriteLock>> again =
      ExifToolWriteLock::take({(dir / "b.jpg").string(), jpg.string()}, stopped());
  EXPECT_TRUE(again->ok()) << again->error();
  Result<ExifToolWriteLock> other_thread =
      std::async(std::launch::async, [&] { return ExifToolWriteLock::take({jpg.string()}, stopped()); }).get();
  EXPECT_FALSE(other_thread.ok());

  // Held until the last of them goes.
  again.reset();
  EXPECT_EQ(platform::lock_folder(probe.get(), false), EWOULDBLOCK);
  held.reset();
  EXPECT_EQ(platform::lock_folder(probe.get(), false), 0);
}

}  // namespace
}  // namespace quillet::media::exiftool
