#include "lib/fs_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numeric>
#include <vector>

#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

TEST(FlushFolder, FolderFlushesOthersFail) {
  test::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  EXPECT_EQ(flush_folder(tmp.path()), 0);
  EXPECT_EQ(flush_folder(""), 0);  // the current folder
  EXPECT_EQ(flush_folder(tmp / "missing"), ENOENT);
  EXPECT_EQ(flush_folder(tmp / "file"), ENOTDIR);
}

// procfs cannot flush folders (fsync gives EINVAL): nothing is left to flush there.
TEST(FlushFolder, FileSystemWithoutFolderFlushCountsAsFlushed) { EXPECT_EQ(flush_folder("/proc"), 0); }

TEST(WriteFileSynced, ReplacesTheWholeContentOrGivesTheErrno) {
  test::TempDir tmp;
  const fs::path file = tmp / "f.bin";
  test::write_text(file, "a much longer old content");
  const std::string bytes("new\0bytes", 9);
  EXPECT_EQ(write_file_synced(file, bytes), 0);
  EXPECT_EQ(test::read_text(file), bytes);
  EXPECT_EQ(write_file_synced(tmp / "missing" / "f.bin", "x"), ENOENT);
  EXPECT_EQ(write_file_synced(file / "below", "x"), ENOTDIR);
}

TEST(WriteNewFileSynced, CreatesButNeverOverwrites) {
  test::TempDir tmp;
  const fs::path file = tmp / "new.bin";
  const std::string bytes("a\0b", 3);
  EXPECT_EQ(write_new_file_synced(file, bytes), 0);
  EXPECT_EQ(test::read_text(file), bytes);
  EXPECT_EQ(write_new_file_synced(file, "other"), EEXIST);
  EXPECT_EQ(test::read_text(file), bytes);
  // A dangling link in the file's place is not followed to create its target.
  fs::create_symlink(tmp / "target", tmp / "link");
  EXPECT_EQ(write_new_file_synced(tmp / "link", "x"), EEXIST);
  EXPECT_FALSE(fs::exists(tmp / "target"));
  EXPECT_EQ(write_new_file_synced(tmp / "missing" / "f", "x"), ENOENT);
}

TEST(PublishFileSynced, FinalNameHoldsTheBytesAndNoTemporaryFileRemains) {
  test::TempDir tmp;
  test::write_text(tmp / "journal.json", "old");
  auto published = publish_file_synced(tmp.path(), "journal.tmp", "journal.json", "{\"version\":1}", 0600);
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
  auto missing = publish_file_synced(tmp / "gone", "a.tmp", "a.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().path, tmp / "gone" / "a.tmp");
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(missing.error().text(), (tmp / "gone" / "a.tmp").string() + ": No such file or directory (os error 2)");

  // A non-empty folder under the final name refuses the rename; the written
  // temporary file stays for the caller to clear away.
  test::write_text(tmp / "a.json" / "inside", "x");
  auto blocked = publish_file_synced(tmp.path(), "a.tmp", "a.json", "new");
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
        auto published = publish_file_synced(folder, "j.tmp", "j.json", "x");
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
