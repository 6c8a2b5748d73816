#pragma once
// The profile lock: `.profile.lock` in the profile folder, held with an exclusive
// flock for as long as the process uses the profile. A second process (or a second
// open in this one) is refused with "profileInUse".

#include <filesystem>

#include "lib/result.h"

namespace quillet {

class FileIo;

class ProfileLock {
 public:
  ProfileLock() = default;
  ProfileLock(ProfileLock&& other) noexcept;
  ProfileLock& operator=(ProfileLock&& other) noexcept;
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ~ProfileLock() { release(); }

  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& profile_dir() const { return dir_; }
  // Closes the lock file; the file itself stays on disk.
  void release();

 private:
  friend Result<ProfileLock> lock_profile(FileIo& io, const std::filesystem::path& profile_dir);
  ProfileLock(int fd, std::filesystem::path dir) : fd_(fd), dir_(std::move(dir)) {}
  int fd_ = -1;
  std::filesystem::path dir_;
};

inline constexpr const char* kProfileLockFileName = ".profile.lock";

// Creates the profile folder (with missing parents) through `io`, so that a new one
// stays after a power loss with what is put in it, and takes the lock.
// Errors: "profileUpgrade" when the folder cannot be created or a directory stands
// where the lock file goes ("<lock file>: a directory is in the way of the profile
// lock file"), "profileInUse" when the lock file cannot be opened otherwise or is
// held elsewhere.
Result<ProfileLock> lock_profile(FileIo& io, const std::filesystem::path& profile_dir);

}  // namespace quillet
