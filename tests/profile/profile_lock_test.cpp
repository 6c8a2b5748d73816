#include "profile/profile_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/errors.h"
#include "platform/test_support.h"
#include "profile/profile_test_support.h"
#include "support/recording_file_io.h"

namespace quillet {
namespace {

// Runs lock_profile in a forked child and returns its outcome: 0 locked, 1 refused
// with profileInUse, 2 any other failure.
int lock_in_child(const std::filesystem::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    Result<ProfileLock> lock = lock_profile(test::real_file_io(), dir);
    if (lock) ::_exit(0);
    ::_exit(coded_error_code(lock.error()) == "profileInUse" ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// The folder is made through the seam, which flushes each new one into its parent:
// a power cut after a first start keeps the new profile and what is put in it.
TEST(ProfileLock, CreatesTheFolderThroughTheSeamAndTheLockFile) {
  test::TempDir tmp;
  auto dir = tmp / "a" / "b" / "profile";
  test::RecordingFileIo io;
  Result<ProfileLock> lock = lock_profile(io, dir);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / ".profile.lock"));
  EXPECT_EQ(io.steps(), (std::vector<test::FileStep>{{"create_folders", dir, Durability::journal}}));
}

TEST(ProfileLock, SecondProcessIsRefusedUntilTheFirstLetsGo) {
  test::TempDir tmp;
  Result<ProfileLock> lock = lock_profile(test::real_file_io(), tmp.path());
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(lock_in_child(tmp.path()), 1);
  lock->release();
  EXPECT_EQ(lock_in_child(tmp.path()), 0);
  // The lock file stays behind; only the hold goes.
  EXPECT_TRUE(std::filesystem::exists(tmp / ".profile.lock"));
}

TEST(ProfileLock, SecondOpenInTheSameProcessIsRefused) {
  test::TempDir tmp;
  Result<ProfileLock> first = lock_profile(test::real_file_io(), tmp.path());
  ASSERT_TRUE(first);
  Result<ProfileLock> second = lock_profile(test::real_file_io(), tmp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(coded_error_code(second.error()), "profileInUse");
  EXPECT_NE(coded_error_detail(second.error()), "");
}

TEST(ProfileLock, LockIsReleasedWhenTheHolderDiesWithoutCleanUp) {
  test::TempDir tmp;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    Result<ProfileLock> lock = lock_profile(test::real_file_io(), tmp.path());
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(lock_in_child(tmp.path()), 1);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(lock_in_child(tmp.path()), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// Only another holder means the profile is open: a folder where the lock file goes
// is named as what is in the way.
TEST(ProfileLock, ADirectoryInTheLockFilesPlaceIsNamed) {
  test::TempDir tmp;
  std::filesystem::create_directory(tmp / ".profile.lock");
  Result<ProfileLock> lock = lock_profile(test::real_file_io(), tmp.path());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "quillet:profileUpgrade|" + (tmp / ".profile.lock").string() +
                              ": a directory is in the way of the profile lock file");
}

TEST(ProfileLock, UncreatableFolderIsAnUpgradeError) {
  test::TempDir tmp;
  {
    std::FILE* f = std::fopen((tmp / "file").c_str(), "w");
    std::fclose(f);
  }
  Result<ProfileLock> lock = lock_profile(test::real_file_io(), tmp / "file" / "profile");
  ASSERT_FALSE(lock);
  EXPECT_EQ(coded_error_code(lock.error()), "profileUpgrade");
}

}  // namespace
}  // namespace quillet
