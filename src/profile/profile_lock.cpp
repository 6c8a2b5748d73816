#include "profile/profile_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "lib/errors.h"
#include "lib/file_io.h"
#include "lib/text.h"

namespace quillet {

ProfileLock::ProfileLock(ProfileLock&& other) noexcept
    : fd_(other.fd_), dir_(std::move(other.dir_)) {
  other.fd_ = -1;
}

ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    dir_ = std::move(other.dir_);
    other.fd_ = -1;
  }
  return *this;
}

void ProfileLock::release() {
  if (fd_ >= 0) {
    // Closing the last descriptor of the open file drops the flock.
    ::close(fd_);
    fd_ = -1;
  }
}

Result<ProfileLock> lock_profile(FileIo& io, const std::filesystem::path& profile_dir) {
  if (std::error_code ec = io.create_folders(profile_dir, Durability::journal))
    return fail(coded_error_io(err::profileUpgrade, ec));

  std::filesystem::path lock_path = profile_dir / kProfileLockFileName;
  // Close-on-exec: a connector or tool started later must not inherit the lock and
  // keep the profile held after this process has ended.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Another process's hold shows in flock below, never here: a folder in the lock
    // file's place says nothing about the profile being open, and is named instead.
    if (errno == EISDIR)
      return fail(coded_error(err::profileUpgrade,
                              path_to_text(lock_path) + ": a directory is in the way of the profile lock file"));
    return fail(coded_error_io(err::profileInUse, errno));
  }
  // flock belongs to the open file description, so a second open of the same file
  // in this process is refused as well, like the exclusive share mode it stands for.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail(coded_error_io(err::profileInUse, err));
  }
  return ProfileLock(fd, profile_dir);
}

}  // namespace quillet
