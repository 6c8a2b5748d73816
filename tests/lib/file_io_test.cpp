#include "lib/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/atomic_write.h"
#include "lib/fs_sync.h"
#include "support/file_mode.h"
#include "support/recording_file_io.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

using test::FileStep;
constexpr Durability kJournal = Durability::journal;
constexpr Durability kReplace = Durability::replace;

// The steps a crash test will cut at: every durable step of each writer reaches the
// seam, in the order that keeps the old or the new content whole, with the grade
// the writer promises (no step falls to a weaker one).
TEST(FileIoSeam, WritersTakeTheirDurableStepsInOrderWithTheirGrade) {
  test::TempDir dir;
  const std::filesystem::path d = dir.path();
  struct Case {
    const char* writer;
    std::function<bool(FileIo&)> run;
    std::vector<FileStep> steps;
  };
  const std::vector<Case> cases = {
      {"write_file_atomic",
       [&](FileIo& io) { return write_file_atomic(io, d / "a.json", "{}", "a.tmp", err::settingsWrite, kUmaskFileMode).ok(); },
       {{"write", d / "a.tmp", kReplace},
        {"flush_file", d / "a.tmp", kReplace},
        {"rename", d / "a.json", kReplace},
        {"flush_folder", d, kReplace}}},
      {"publish_file_synced",
       [&](FileIo& io) { return publish_file_synced(io, d, "j.tmp", "j.json", "{}", kJournalFileMode).ok(); },
       {{"write", d / "j.tmp", kJournal},
        {"flush_file", d / "j.tmp", kJournal},
        {"rename", d / "j.json", kJournal},
        {"flush_folder", d, kJournal}}},
      {"write_new_file_synced",
       [&](FileIo& io) { return write_new_file_synced(io, kJournal, d / "new.bin", "x", kJournalFileMode) == 0; },
       {{"write_new", d / "new.bin", kJournal}, {"flush_file", d / "new.bin", kJournal}}},
      {"stage and publish",
       [&](FileIo& io) {
         return !stage_file_atomic(io, d / "s.tmp", "x", kUmaskFileMode) && !publish_staged_file(io, d / "s.tmp", d / "s.json");
       },
       {{"write", d / "s.tmp", kReplace}, {"flush_file", d / "s.tmp", kReplace}, {"rename", d / "s.json", kReplace}}},
  };
  for (const Case& c : cases) {
    test::RecordingFileIo io;
    EXPECT_TRUE(c.run(io)) << c.writer;
    EXPECT_EQ(io.steps(), c.steps) << c.writer;
  }

  // replace_file_atomically makes the folder first and names its own temporary file.
  test::RecordingFileIo io;
  const std::filesystem::path props = d / "sub" / "p.ims-props";
  ASSERT_TRUE(replace_file_atomically(io, props, "{}", kUmaskFileMode).ok());
  const std::vector<FileStep> steps = io.steps();
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0], (FileStep{"create_folders", d / "sub", kReplace}));
  EXPECT_EQ(steps[1].op, "write");
  EXPECT_EQ(steps[1].path.parent_path(), d / "sub");
  EXPECT_EQ(steps[2], (FileStep{"flush_file", steps[1].path, kReplace}));
  EXPECT_EQ(steps[3], (FileStep{"rename", props, kReplace}));
  EXPECT_EQ(steps[4], (FileStep{"flush_folder", d / "sub", kReplace}));
}

TEST(FileIoSeam, OwnTemporaryNameIsWrittenFlushedAndRenamedOverTheTarget) {
  test::TempDir dir;
  test::RecordingFileIo io;
  ASSERT_TRUE(write_file_atomic(io, dir / "settings.json", "{}", kUmaskFileMode).ok());
  const std::vector<FileStep> steps = io.steps();
  ASSERT_EQ(steps.size(), 4u);
  const std::filesystem::path temp = steps[0].path;
  EXPECT_EQ(atomic_write_temp_pid(temp.filename().native()), static_cast<long>(::getpid()));
  EXPECT_EQ(steps, (std::vector<FileStep>{{"write", temp, kReplace},
                                          {"flush_file", temp, kReplace},
                                          {"rename", dir / "settings.json", kReplace},
                                          {"flush_folder", dir.path(), kReplace}}));
}

// A refused rename leaves the target as it was; the temporary file goes through the
// seam too, so a cut there finds no stray step.
TEST(FileIoSeam, FailedRenameRemovesTheTemporaryFileThroughTheSeam) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "busy" / "inside");
  test::RecordingFileIo io;
  EXPECT_FALSE(write_file_atomic(io, dir / "busy", "x", "busy.tmp", err::settingsWrite, kUmaskFileMode).ok());
  EXPECT_EQ(io.steps(), (std::vector<FileStep>{{"write", dir / "busy.tmp", kReplace},
                                               {"flush_file", dir / "busy.tmp", kReplace},
                                               {"rename", dir / "busy", kReplace},
                                               {"remove", dir / "busy.tmp", kReplace}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "busy.tmp"));
}

// A deferral flushes each folder once, at its end, through the seam it was given.
TEST(FileIoSeam, DeferredFolderFlushesReachTheSeamAtTheirEnd) {
  test::TempDir dir;
  test::RecordingFileIo io;
  {
    DeferredFolderFlushes flushes(io);
    ASSERT_TRUE(write_file_atomic(io, dir / "a.json", "1", "a.tmp", err::settingsWrite, kUmaskFileMode).ok());
    ASSERT_TRUE(write_file_atomic(io, dir / "b.json", "2", "b.tmp", err::settingsWrite, kUmaskFileMode).ok());
    for (const FileStep& step : io.steps()) EXPECT_NE(step.op, "flush_folder") << step;
    io.clear();
  }
  EXPECT_EQ(io.steps(), (std::vector<FileStep>{{"flush_folder", dir.path(), kReplace}}));
}

// A folder that must be new is refused wherever something stands at its name; a
// tree's removal takes every link it meets, at its name or inside, for the entry it
// is: what a link names outside the tree stays.
TEST(FileIoSeam, NewFoldersAreRefusedOverAnyEntryAndTreeRemovalsFollowNoLink) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  test::write_text(outside / "keep.txt", "user's");
  fs::create_directories(dir / "folder");
  test::write_text(dir / "file", "x");
  fs::create_symlink(outside, dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  RealFileIo io;
  for (const char* name : {"folder", "file", "link", "dangling"})
    EXPECT_EQ(io.create_new_folder(dir / name, 0755, kJournal), EEXIST) << name;
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  ASSERT_EQ(io.create_new_folder(dir / "new", 0755, kJournal), 0);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "new")));
  EXPECT_EQ(io.create_new_folder(dir / "missing" / "new", 0755, kJournal), ENOENT);

  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  test::write_text(tree / "sub" / "file", "y");
  fs::create_symlink(outside, tree / "sub" / "to-outside");
  fs::create_symlink(outside / "keep.txt", tree / "to-file");
  EXPECT_EQ(io.remove_tree(tree, kJournal), 0);
  EXPECT_EQ(io.remove_tree(dir / "link", kJournal), 0);
  EXPECT_EQ(io.remove_tree(dir / "file", kJournal), 0);
  EXPECT_EQ(io.remove_tree(dir / "never-there", kJournal), 0);
  for (const char* name : {"tree", "link", "file"}) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  EXPECT_EQ(test::read_text(outside / "keep.txt"), "user's");
}

// The folder that create_folders makes takes the mode it is given, whatever the
// umask lets; the parents it makes take what the umask leaves, and a folder there
// already keeps its own. Something else at the name is still refused.
TEST(FileIoSeam, CreatedFoldersTakeTheirModeAndTheirParentsTheUmasks) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  fs::create_directories(dir / "kept");
  fs::permissions(dir / "kept", static_cast<fs::perms>(0777));
  test::write_text(dir / "file", "x");
  RealFileIo io;
  const mode_t umask_before = ::umask(0);
  EXPECT_FALSE(io.create_folders(dir / "alone", 0755, kJournal));
  EXPECT_FALSE(io.create_folders(dir / "parent" / "child", 0700, kJournal));
  EXPECT_FALSE(io.create_folders(dir / "kept", 0755, kJournal));
  EXPECT_FALSE(io.create_folders(dir / "plain", kJournal));
  const std::error_code in_the_way = io.create_folders(dir / "file", 0755, kJournal);
  ::umask(umask_before);
  struct Case {
    const char* folder;
    mode_t mode;
  };
  for (const Case& c : {Case{"alone", 0755}, Case{"parent", 0777}, Case{"parent/child", 0700}, Case{"kept", 0777},
                        Case{"plain", 0777}}) {
    const mode_t mode = test::file_mode(dir / c.folder);
    EXPECT_EQ(mode, c.mode) << c.folder << " " << std::oct << mode;
  }
  EXPECT_TRUE(in_the_way);
  EXPECT_EQ(test::read_text(dir / "file"), "x");
}

}  // namespace
}  // namespace quillet
