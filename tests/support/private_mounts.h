#pragma once
// Mounts of a test's own: the calling thread enters a private mount namespace
// while this lives, where it mounts what it needs (a small tmpfs disk, a folder
// bound over another). The thread sees them, and so does every program it
// starts; the machine's mounts stay as they were, and the test's other threads
// never see them. When it goes, what it mounted is unmounted (last first) and the
// thread is back in its namespace and its folder. Needs root: ready() says whether
// the namespace could be entered and each mount made, error() why not.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::test {

class PrivateMounts {
 public:
  PrivateMounts() {
    home_ns_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    home_dir_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ns_ < 0 || home_dir_ < 0) {
      fail("cannot keep the namespace to return to");
      return;
    }
    // This thread alone: its folder state (shared by the process's threads) is
    // made its own, then it gets a namespace of its own, from which no mount
    // spreads back to the machine's.
    if (::unshare(CLONE_FS | CLONE_NEWNS) != 0) {
      fail("unshare");
      return;
    }
    entered_ = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
  }
  ~PrivateMounts() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    if (entered_) {
      (void)::setns(home_ns_, CLONE_NEWNS);
      (void)::fchdir(home_dir_);
    }
    for (int fd : {home_ns_, home_dir_})
      if (fd >= 0) ::close(fd);
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A tmpfs of `bytes` over `folder` (made when missing).
  bool mount_tmpfs(const std::filesystem::path& folder, std::size_t bytes) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string options = "size=" + std::to_string(bytes);
    return ready() && add(folder, ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()),
                          "mount tmpfs");
  }
  // The folder `source` seen at `target` too (an existing folder), as a bind mount
  // shows it: no link on the way for anything to see.
  bool bind(const std::filesystem::path& source, const std::filesystem::path& target) {
    return ready() && add(target, ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), "bind mount");
  }

 private:
  void fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + ": " + std::strerror(errno);
  }
  bool add(const std::filesystem::path& target, int mounted, const char* what) {
    if (mounted != 0) {
      fail(what);
      return false;
    }
    mounted_.push_back(target);
    return true;
  }

  int home_ns_ = -1;
  int home_dir_ = -1;
  bool entered_ = false;
  std::vector<std::filesystem::path> mounted_;
  std::string error_;
};

}  // namespace quillet::test
