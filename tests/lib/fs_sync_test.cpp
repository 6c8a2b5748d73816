#include "lib/fs_sync.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "support/placed_file.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RealFileIo disk;

TEST(FlushFolder, FolderFlushesOthersFail) {
  test::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  EXPECT_EQ(disk.flush_folder(tmp.path(), Durability::journal), 0);
  EXPECT_EQ(disk.flush_folder("", Durability::journal), 0);  // the current folder
  EXPECT_EQ(disk.flush_folder(tmp / "missing", Durability::journal), ENOENT);
  EXPECT_EQ(disk.flush_folder(tmp / "file", Durability::journal), ENOTDIR);
}

// procfs cannot flush folders (fsync gives EINVAL): nothing is left to flush there.
TEST(FlushFolder, FileSystemWithoutFolderFlushCountsAsFlushed) {
  EXPECT_EQ(disk.flush_folder("/proc", Durability::journal), 0);
}

TEST(WriteFileSynced, ReplacesTheWholeContentOrGivesTheErrno) {
  test::TempDir tmp;
  const fs::path file = tmp / "f.bin";
  test::write_text(file, "a much longer old content");
  const std::string bytes("new\0bytes", 9);
  EXPECT_EQ(write_file_synced(disk, Durability::journal, file, bytes, kJournalFileMode), 0);
  EXPECT_EQ(test::read_text(file), bytes);
  EXPECT_EQ(write_file_synced(disk, Durability::journal, tmp / "missing" / "f.bin", "x", kJournalFileMode), ENOENT);
  EXPECT_EQ(write_file_synced(disk, Durability::journal, file / "below", "x", kJournalFileMode), ENOTDIR);
}

// Whatever another program left at the name, the writer ends up with an empty
// regular file of its own there: a file elsewhere that a link or a second name
// leads to keeps its bytes, and a FIFO is never waited on.
TEST(EmptyPlacedFile, LeavesAnEmptyRegularFileOfItsOwnAndNothingElseChanged) {
  using test::PlacedKind;
  test::TempDir tmp;
  const fs::path file = tmp / "result.ndjson";
  const fs::path elsewhere = tmp / "elsewhere.txt";

  // A regular file is emptied in place: the same file, not a new one.
  test::write_text(file, "last run's answer");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_EQ(empty_placed_file(file, kPlacedFileMode), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, 0);

  fs::remove(file);
  ASSERT_EQ(empty_placed_file(file, 0600), 0);
  EXPECT_TRUE(test::is_own_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0077, 0u);

  for (PlacedKind kind : {PlacedKind::fifo, PlacedKind::link_elsewhere, PlacedKind::hard_link_elsewhere,
                          PlacedKind::dangling_link}) {
    SCOPED_TRACE(test::placed_kind_name(kind));
    fs::remove(elsewhere);
    ASSERT_TRUE(test::place(kind, file, elsewhere, "someone else's bytes"));
    int result = -2;
    EXPECT_TRUE(test::returns_within([&] { result = empty_placed_file(file, kPlacedFileMode); }, file, 5s));
    EXPECT_EQ(result, 0);
    // Asserted before the content is looked at: a FIFO left there would block the look.
    ASSERT_TRUE(test::is_own_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    if (kind == PlacedKind::dangling_link) {
      EXPECT_FALSE(fs::exists(elsewhere));
    } else if (kind != PlacedKind::fifo) {
      EXPECT_EQ(test::read_text(elsewhere), "someone else's bytes");
    }
  }

  // A FIFO that its placer holds open for reading is replaced all the same, and
  // the reader is sent nothing.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(empty_placed_file(file, kPlacedFileMode), 0);
  ASSERT_EQ(write_file_synced(disk, Durability::journal, file, "new", kJournalFileMode), 0);
  EXPECT_EQ(test::read_text(file), "new");
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);

  // What cannot be made a file is refused and left as it was.
  fs::remove(file);
  fs::create_directories(file / "inside");
  EXPECT_EQ(empty_placed_file(file, kPlacedFileMode), EISDIR);
  EXPECT_TRUE(fs::exists(file / "inside"));
  EXPECT_EQ(empty_placed_file(tmp / "missing" / "result.ndjson", kPlacedFileMode), ENOENT);
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// In a folder the program owns, a folder at the name goes like anything else put
// there, with what it holds; a link in it, or at the name, is removed and never
// followed, so what it leads to stays.
TEST(EmptyPlacedFile, UnderTheRemoveRuleAFolderAtTheNameIsReplaced) {
  using test::PlacedKind;
  test::TempDir tmp;
  const fs::path file = tmp / "result.ndjson";
  const fs::path elsewhere = tmp / "outside" / "elsewhere.txt";
  fs::create_directories(elsewhere.parent_path());
  for (PlacedKind kind : {PlacedKind::folder, PlacedKind::link_elsewhere}) {
    SCOPED_TRACE(test::placed_kind_name(kind));
    ASSERT_TRUE(test::place(kind, file, elsewhere, "someone else's bytes"));
    EXPECT_EQ(empty_placed_file(file, 0644, FolderAtName::remove), 0);
    ASSERT_TRUE(test::is_own_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(test::read_text(elsewhere), "someone else's bytes");
  }
  fs::remove(file);
  fs::create_directory_symlink(elsewhere.parent_path(), file);
  EXPECT_EQ(empty_placed_file(file, 0644, FolderAtName::remove), 0);
  ASSERT_TRUE(test::is_own_regular_file(file));
  EXPECT_EQ(test::read_text(elsewhere), "someone else's bytes");
}

// Opened first and emptied later, a file keeps every byte until it is emptied,
// whatever names it has; emptied, it is the file the one-step form leaves, and a
// second name keeps its bytes.
TEST(EmptyPlacedFile, OpenedFirstItKeepsItsBytesUntilItIsEmptied) {
  using test::PlacedKind;
  test::TempDir tmp;
  const fs::path file = tmp / "result.ndjson";
  const fs::path elsewhere = tmp / "elsewhere.txt";
  struct Case {
    const char* name;
    std::function<bool()> place;
    std::string kept;  // the bytes `file` shows while it is open
  };
  const std::vector<Case> cases{
      {"its own file", [&] { test::write_text(file, "last run's answer"); return true; }, "last run's answer"},
      {"second name", [&] { return test::place(PlacedKind::hard_link_elsewhere, file, elsewhere, "shared"); },
       "shared"},
      {"link", [&] { return test::place(PlacedKind::link_elsewhere, file, elsewhere, "linked"); }, ""},
      {"folder", [&] { return test::place(PlacedKind::folder, file, elsewhere, "outside"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(elsewhere);
    ASSERT_TRUE(c.place());
    const int fd = open_placed_file(file, 0644, FolderAtName::remove);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(test::is_own_regular_file(file) || fs::hard_link_count(file) == 2);
    EXPECT_EQ(test::read_text(file), c.kept);
    EXPECT_EQ(empty_opened_placed_file(fd, file, kPlacedFileMode), 0);
    ::close(fd);
    ASSERT_TRUE(test::is_own_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    if (fs::exists(elsewhere)) {
      EXPECT_FALSE(test::read_text(elsewhere).empty());
    }
  }
}

// The whole-file writer (the temporary file of every atomic write) opens its file
// the same way: a FIFO or link at the name, as a connector can put in its own
// folder, is replaced rather than waited on or written through.
TEST(WriteFileSynced, ReplacesWhatWasPlacedAtTheName) {
  using test::PlacedKind;
  test::TempDir tmp;
  const fs::path file = tmp / "job.json.tmp";
  const fs::path elsewhere = tmp / "elsewhere.txt";
  for (PlacedKind kind : {PlacedKind::fifo, PlacedKind::link_elsewhere, PlacedKind::hard_link_elsewhere}) {
    SCOPED_TRACE(test::placed_kind_name(kind));
    ASSERT_TRUE(test::place(kind, file, elsewhere, "someone else's bytes"));
    int result = -2;
    EXPECT_TRUE(test::returns_within([&] { result = write_file_synced(disk, Durability::journal, file, "{}", kJournalFileMode); },
                                     file, 5s));
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(test::is_own_regular_file(file));
    EXPECT_EQ(test::read_text(file), "{}");
    if (kind != PlacedKind::fifo) {
      EXPECT_EQ(test::read_text(elsewhere), "someone else's bytes");
    }
  }
}

TEST(WriteNewFileSynced, CreatesButNeverOverwrites) {
  test::TempDir tmp;
  const fs::path file = tmp / "new.bin";
  const std::string bytes("a\0b", 3);
  EXPECT_EQ(write_new_file_synced(disk, Durability::journal, file, bytes, kJournalFileMode), 0);
  EXPECT_EQ(test::read_text(file), bytes);
  EXPECT_EQ(write_new_file_synced(disk, Durability::journal, file, "other", kJournalFileMode), EEXIST);
  EXPECT_EQ(test::read_text(file), bytes);
  // A dangling link in the file's place is not followed to create its target.
  fs::create_symlink(tmp / "target", tmp / "link");
  EXPECT_EQ(write_new_file_synced(disk, Durability::journal, tmp / "link", "x", kJournalFileMode), EEXIST);
  EXPECT_FALSE(fs::exists(tmp / "target"));
  EXPECT_EQ(write_new_file_synced(disk, Durability::journal, tmp / "missing" / "f", "x", kJournalFileMode), ENOENT);
}

TEST(PublishFileSynced, FinalNameHoldsTheBytesAndNoTemporaryFileRemains) {
  test::TempDir tmp;
  test::write_text(tmp / "journal.json", "old");
  auto published = publish_file_synced(disk, tmp.path(), "journal.tmp", "journal.json", "{\"version\":1}", 0600);
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(test::read_text(tmp / "journal.json"), "{\"version\":1}");
  EXPECT_FALSE(fs::exists(tmp / "journal.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "journal.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each failing step names its own path: the temporary file, then the final name.
TEST(PublishFileSynced, FailingStepGivesItsPathAndErrno) {
  test::TempDir tmp;
  auto missing = publish_file_synced(disk, tmp / "gone", "a.tmp", "a.json", "x", kJournalFileMode);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().path, tmp / "gone" / "a.tmp");
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(missing.error().text(), (tmp / "gone" / "a.tmp").string() + ": No such file or directory (os error 2)");

  // A non-empty folder under the final name refuses the rename; the written
  // temporary file stays for the caller to clear away.
  test::write_text(tmp / "a.json" / "inside", "x");
  auto blocked = publish_file_synced(disk, tmp.path(), "a.tmp", "a.json", "new", kJournalFileMode);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().path, tmp / "a.json");
  EXPECT_EQ(blocked.error().os_error, EISDIR);
  EXPECT_EQ(test::read_text(tmp / "a.tmp"), "new");
}

// A folder the writer may read but not write: nothing can be created in it. Runs in
// a child process so that root can drop its rights first.
TEST(PublishFileSynced, UnwritableFolderGivesTheErrno) {
  test::TempDir tmp;
  const fs::path folder = tmp / "read-only";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        auto published = publish_file_synced(disk, folder, "j.tmp", "j.json", "x", kJournalFileMode);
        if (published.ok()) ::_exit(3);
        if (published.error().path != folder / "j.tmp") ::_exit(4);
        ::_exit(published.error().os_error == EACCES ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(RunFlushingJobs, EveryJobRunsOnceAndDoneFollowsInOrder) {
  constexpr std::size_t kCount = 20;
  for (std::size_t lanes : {1u, 3u, 64u}) {
    std::vector<std::atomic<int>> runs(kCount);
    std::mutex mu;
    std::condition_variable cv;
    bool last_finished = false;
    std::vector<std::size_t> done_order;
    run_flushing_jobs(
        kCount, lanes,
        [&](std::size_t i) {
          // With several lanes the first job waits for the last: they finish out of order.
          if (i == 0 && lanes > 1) {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return last_finished; });
          }
          ++runs[i];
          if (i == kCount - 1) {
            std::lock_guard lock(mu);
            last_finished = true;
            cv.notify_all();
          }
        },
        [&](std::size_t i) {
          for (std::size_t j = 0; j <= i; ++j) EXPECT_EQ(runs[j].load(), 1) << "lanes " << lanes << ", job " << j;
          done_order.push_back(i);
        });
    std::vector<std::size_t> in_order(kCount);
    std::iota(in_order.begin(), in_order.end(), 0u);
    EXPECT_EQ(done_order, in_order) << "lanes " << lanes;
    for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(runs[i].load(), 1) << "lanes " << lanes << ", job " << i;
  }
  run_flushing_jobs(0, 4, [](std::size_t) { ADD_FAILURE(); }, [](std::size_t) { ADD_FAILURE(); });
}

}  // namespace
}  // namespace quillet
