#pragma once
// A small disk of the test's own: a tmpfs of a given size mounted over a folder in
// a private mount namespace that the calling thread enters while the disk lives.
// The thread sees the folder on the small disk, and so does every program it
// starts; the machine's mounts stay as they were, and the test's other threads
// never see it. When it goes, the disk is unmounted (its files go with it) and the
// thread is back in its namespace and its folder. Needs root (a test skips without
// it, QUILLET_SKIP_MISSING): ready() says whether the disk could be made, error()
// why not.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::test {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    home_ns_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    home_dir_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ns_ < 0 || home_dir_ < 0) {
      error_ = std::string("cannot keep the namespace to return to: ") + std::strerror(errno);
      return;
    }
    // This thread alone: its folder state (shared by the process's threads) is
    // made its own, then it gets a namespace of its own, from which no mount
    // spreads back to the machine's.
    if (::unshare(CLONE_FS | CLONE_NEWNS) != 0) {
      error_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::string("private mounts: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    if (entered_) {
      (void)::setns(home_ns_, CLONE_NEWNS);
      (void)::fchdir(home_dir_);
    }
    for (int fd : {home_ns_, home_dir_})
      if (fd >= 0) ::close(fd);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ready() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Takes every free byte with a filler file, then gives `leave` bytes of it back;
  // true when the disk had refused a write with ENOSPC.
  bool fill(std::size_t leave = 0) {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<char> block(64 * 1024, 'f');
    bool full = false;
    for (std::size_t size = block.size(); !full;) {
      if (::write(fd, block.data(), size) >= 0) continue;
      if (errno != ENOSPC) break;
      // What is left may still take a smaller piece.
      full = size == 1;
      size = size > 1 ? size / 2 : 1;
    }
    struct stat st {};
    if (full && leave > 0 && ::fstat(fd, &st) == 0)
      full = ::ftruncate(fd, st.st_size > static_cast<off_t>(leave) ? st.st_size - static_cast<off_t>(leave) : 0) == 0;
    ::close(fd);
    return full;
  }
  // Gives the filler's space back.
  void free_space() { ::unlink(filler().c_str()); }
  // The disk read-only from now on, its files as they are; whether it took.
  bool make_read_only() {
    return mounted_ &&
           ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

 private:
  std::filesystem::path filler() const { return folder_ / ".filler"; }

  std::filesystem::path folder_;
  int home_ns_ = -1;
  int home_dir_ = -1;
  bool entered_ = false;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace quillet::test
