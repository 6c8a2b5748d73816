/*
 * Checks the file helpers against real files: times read relative to a folder, path checks,
 * renames that refuse a taken name, copies with chosen permission bits, and free disk space. Each
 * test works in a TempDir of its own and compares with constants or with what the system itself
 * answers. The rename cases run twice, through two adapters that reduce both implementations to
 * one error number. The permission test passes a recorder to see the flush and changes the umask,
 * which the whole process shares.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "platform/test_support.h"
#include "platform/unique_fd.h"
#include "support/file_mode.h"
#include "support/recording_file_io.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same cases through renameat2 and through the link fallback.
using RenameFn = int (*)(const fs::path&, const fs::path&);
int via_renameat2(const fs::path& a, const fs::path& b) {
  // Starts at -1, which is neither 0 nor an errno value, so a call that leaves err unwritten fails
  // the comparisons, the successful ones included.
  int err = -1;
  (void)rename_noreplace(unseamed_file_io(), a, b, err::relocationDestinationExists, &err);
  return err;
}
int via_fallback(const fs::path& a, const fs::path& b) {
  return quillet::detail::rename_noreplace_fallback(a.c_str(), b.c_str());
}

// A folder walk reads its files relative to the folder: the same size, times,
// link following and error text as reading the full path.
TEST(FileTimesAt, SameAsTheFullPath) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "twelve bytes";
  // Access time first, then modification time. They differ, so a reader that took the wrong one
  // would answer 1'600'000'000, and the nanoseconds show that the part below a second is kept.
  const timespec stamps[2] = {{1'600'000'000, 5}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "file").c_str(), stamps, 0), 0);
  // The link itself carries the current time, so 1'700'000'000 can come back for it only if the
  // reader follows it to the file.
  fs::create_symlink(tmp / "file", tmp / "link");
  const UniqueFd folder(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const int dir = folder.get();
  for (const char* name : {"file", "link"}) {
    SCOPED_TRACE(name);
    Result<FileTimes> at = read_file_times_at(dir, name);
    Result<FileTimes> full = read_file_times(tmp / name);
    ASSERT_TRUE(at.ok()) << at.error();
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(at->size, 12u);
    EXPECT_EQ(at->modified.seconds, 1'700'000'000);
    EXPECT_EQ(at->modified.nanoseconds, 123'456'789u);
    // utimensat cannot set the creation time, so there is no constant to expect and the two
    // readers are compared with each other.
    EXPECT_EQ(at->created.seconds, full->created.seconds);
    EXPECT_EQ(at->created.nanoseconds, full->created.nanoseconds);
  }
  Result<FileTimes> missing = read_file_times_at(dir, "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), read_file_times(tmp / "gone").error());
}

// Links are followed: a dangling link is nothing, a link to a file is a file.
TEST(PathChecks, ExistsAndPlainFile) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "file", tmp / "link");
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  struct Case {
    const char* name;
    bool exists, plain;
  };
  for (const Case& c : {Case{"file", true, true}, Case{"dir", true, false}, Case{"link", true, true},
                        Case{"dangling", false, false}, Case{"missing", false, false}}) {
    EXPECT_EQ(path_exists(tmp / c.name), c.exists) << c.name;
    EXPECT_EQ(is_plain_file(tmp / c.name), c.plain) << c.name;
  }
}

TEST(RenameNoReplace, MovesOnlyOntoFreeNames) {
  for (RenameFn rename : {via_renameat2, via_fallback}) {
    TempDir tmp;
    std::ofstream(tmp / "a") << "A";
    std::ofstream(tmp / "b") << "B";
    fs::create_directories(tmp / "dir" / "inner");
    fs::create_directories(tmp / "other-dir");
    fs::create_symlink(tmp / "a", tmp / "link");

    EXPECT_EQ(rename(tmp / "a", tmp / "b"), EEXIST);
    EXPECT_EQ(read_file(tmp / "a"), "A");
    EXPECT_EQ(read_file(tmp / "b"), "B");

    EXPECT_EQ(rename(tmp / "b", tmp / "c"), 0);
    EXPECT_FALSE(fs::exists(tmp / "b"));
    EXPECT_EQ(read_file(tmp / "c"), "B");

    // A plain rename may replace an empty folder with another folder, so only the no-replace rule
    // makes the empty other-dir answer EEXIST.
    EXPECT_EQ(rename(tmp / "dir", tmp / "other-dir"), EEXIST);
    EXPECT_EQ(rename(tmp / "dir", tmp / "moved-dir"), 0);
    EXPECT_TRUE(fs::is_directory(tmp / "moved-dir" / "inner"));

    // A link is moved as a link, not as its target.
    EXPECT_EQ(rename(tmp / "link", tmp / "link2"), 0);
    EXPECT_TRUE(fs::is_symlink(tmp / "link2"));
    EXPECT_EQ(read_file(tmp / "a"), "A");

    EXPECT_EQ(rename(tmp / "missing", tmp / "x"), ENOENT);
    EXPECT_FALSE(fs::exists(tmp / "x"));
  }
}

TEST(RenameNoReplace, ErrorText) {
  TempDir tmp;
  std::ofstream(tmp / "a") << "A";
  std::ofstream(tmp / "b") << "B";
  // The text is the caller's error code, a bar, then the system's words with the number, here 17
  // for EEXIST.
  EXPECT_EQ(rename_noreplace(unseamed_file_io(), tmp / "a", tmp / "b", err::relocationDestinationExists).error(),
            "quillet:relocationDestinationExists|File exists (os error 17)");
}

// A copy gets the source's bits as `cp` gives them, or exactly the bits its caller
// asks for, whatever the umask and whatever was at the destination; it is flushed
// through the seam, and it answers the source's own mode.
TEST(CopyRegularFile, GivesTheCopyTheBitsItsCallerAsksFor) {
  struct Case {
    const char* name;
    mode_t source_mode;
    mode_t umask;
    CopyMode mode;
    std::optional<mode_t> there;  // a file already at the destination, with this mode
    mode_t want;
  };
  // like_cp takes the source's bits without setuid and setgid, then applies the umask: 0751 under
  // 077 gives 0700, 04755 under 022 gives 0755. A file already there keeps its own bits, 0640.
  // exactly heeds neither the umask nor the old file: 0644 comes out even under 077.
  const Case cases[] = {
      {"like cp under umask 077", 0751, 077, CopyMode::like_cp(), {}, 0700},
      {"like cp from a setuid source", 04755, 022, CopyMode::like_cp(), {}, 0755},
      {"like cp from a setgid source", 02775, 002, CopyMode::like_cp(), {}, 0775},
      {"like cp from a private source", 0600, 022, CopyMode::like_cp(), {}, 0600},
      {"like cp into a file there keeps its bits", 0644, 022, CopyMode::like_cp(), 0640, 0640},
      {"exactly, wider than the umask allows", 0600, 077, CopyMode::exactly(0644), {}, 0644},
      {"exactly, over a readable file there", 0644, 022, CopyMode::exactly(0600), 0644, 0600},
      {"exactly, a setuid mode survives the bytes", 0600, 022, CopyMode::exactly(04750), {}, 04750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path source = tmp / "source", copy = tmp / "copy";
    std::ofstream(source) << "bytes";
    ASSERT_EQ(::chmod(source.c_str(), c.source_mode), 0);
    if (c.there) {
      // Longer than the source, so a copy that did not cut the old file would leave "bytess,
      // longer".
      std::ofstream(copy) << "theirs, longer";
      ASSERT_EQ(::chmod(copy.c_str(), *c.there), 0);
    }
    test::RecordingFileIo io;
    // The umask belongs to the process, so it is changed only around the copy, after the fixtures
    // exist, and put back before the assertions, as a failed ASSERT leaves the function at once.
    const mode_t umask_before = ::umask(c.umask);
    auto copied = copy_regular_file(io, Durability::journal, source, copy,
                                    c.there ? CopyTarget::replace : CopyTarget::create_new, c.mode);
    ::umask(umask_before);
    ASSERT_TRUE(copied.ok()) << copied.error().text();
    // The mode answered keeps the source's setuid or setgid bit even where the copy lost it: 04755
    // here against 0755 on the copy.
    EXPECT_EQ(copied->mode, c.source_mode);
    // What was copied, as the source stands.
    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    EXPECT_EQ(copied->inode, st.st_ino);
    EXPECT_EQ(copied->size, 5u);
    EXPECT_EQ(copied->modified.seconds, st.st_mtim.tv_sec);
    EXPECT_EQ(copied->modified.nanoseconds, st.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(copy), "bytes");
    // Linux clears setuid when an unprivileged process writes to a file, so 04750 then holds only
    // if the mode is set after the last bytes.
    EXPECT_EQ(test::file_mode(copy), c.want) << std::oct << test::file_mode(copy);
    EXPECT_EQ(io.steps(), (std::vector<test::FileStep>{{"flush_file", copy, Durability::journal}}));
  }
}

// A new copy never takes the place of what is there, not even through a link, and
// each failure names the path and the step it concerns.
TEST(CopyRegularFile, NeverOverwritesANewFilesPlaceAndNamesWhatFailed) {
  TempDir tmp;
  const fs::path source = tmp / "source", taken = tmp / "taken", link = tmp / "link";
  std::ofstream(source) << "bytes";
  std::ofstream(taken) << "theirs";
  // The target does not exist, so a create that followed the link would make "nowhere", which the
  // check after the loop would see.
  fs::create_symlink(tmp / "nowhere", link);
  struct Case {
    fs::path from, to;
    CopyTarget target;
    fs::path failed;
    int os_error;
    CopyStep step;
  };
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here, so
  // the copy must turn it down without waiting or the test hangs.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  for (const Case& c :
       std::vector<Case>{{source, taken, CopyTarget::create_new, taken, EEXIST, CopyStep::destination},
                         {source, link, CopyTarget::create_new, link, EEXIST, CopyStep::destination},
                         {tmp / "gone", tmp / "c1", CopyTarget::create_new, tmp / "gone", ENOENT, CopyStep::source},
                         {tmp / "fifo", tmp / "c2", CopyTarget::create_new, tmp / "fifo", EOPNOTSUPP, CopyStep::source},
                         {source, tmp / "no" / "c3", CopyTarget::create_new, tmp / "no" / "c3", ENOENT,
                          CopyStep::destination}}) {
    // ENOENT occurs on both sides: a missing source names "gone" and the source step, a missing
    // parent folder names "c3" and the destination step.
    auto failed = copy_regular_file(unseamed_file_io(), Durability::replace, c.from, c.to, c.target,
                                    CopyMode::like_cp());
    ASSERT_FALSE(failed.ok()) << c.to;
    EXPECT_EQ(failed.error().path, c.failed);
    EXPECT_EQ(failed.error().os_error, c.os_error) << c.to;
    EXPECT_EQ(failed.error().step, c.step) << c.to;
  }
  EXPECT_EQ(read_file(taken), "theirs");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));

  // Replacing empties what is there first.
  ASSERT_TRUE(
      copy_regular_file(unseamed_file_io(), Durability::replace, source, taken, CopyTarget::replace, CopyMode::like_cp())
          .ok());
  // The old content has six bytes and the new one five, so a file not emptied first would read
  // "bytess".
  EXPECT_EQ(read_file(taken), "bytes");
}

TEST(DiskFreeBytes, MatchesStatvfs) {
  TempDir tmp;
  auto avail = disk_free_bytes(tmp.path(), err::automationDiskSpaceRead);
  ASSERT_TRUE(avail.ok()) << avail.error();
  struct statvfs st;
  ASSERT_EQ(statvfs(tmp.path().c_str(), &st), 0);
  const std::uint64_t expect = std::uint64_t(st.f_bavail) * st.f_frsize;
  // Other tests write to the same disk meanwhile: allow a little drift.
  EXPECT_NEAR(static_cast<double>(*avail), static_cast<double>(expect), 256.0 * 1024 * 1024);
  // The optional last argument receives the bare errno value beside the text; it starts at 0, so
  // ENOENT must have been written by the call.
  int err = 0;
  EXPECT_EQ(disk_free_bytes(tmp / "missing", err::automationDiskSpaceRead, &err).error(),
            "quillet:automationDiskSpaceRead|No such file or directory (os error 2)");
  EXPECT_EQ(err, ENOENT);
}

}  // namespace
}  // namespace quillet::platform
