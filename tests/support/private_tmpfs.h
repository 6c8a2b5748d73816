#pragma once
// A small tmpfs over one folder, seen only inside a mount namespace of its own:
// a full disk for the program under test, with the machine's mounts untouched.
// A holder process (this test's child) makes the namespace and keeps it while the
// object lives; the program is started inside it through nsenter, and this process
// reaches the folder through the holder's root (/proc/<pid>/root). Making a mount
// namespace needs root: `reason` tells why there is none.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::test {

class PrivateTmpfs {
 public:
  static constexpr const char* kNsenter = "/usr/bin/nsenter";

  // `at` must be an absolute folder that exists.
  PrivateTmpfs(const std::filesystem::path& at, std::size_t bytes) {
    if (!std::filesystem::exists(kNsenter)) {
      reason = std::string(kNsenter) + " is missing";
      return;
    }
    if (::geteuid() != 0) {
      reason = "a mount namespace of its own needs root";
      return;
    }
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      reason = "no pipe";
      return;
    }
    // Made before the fork: the child of a threaded process calls only system calls.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    const std::string target = at.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      int err = 0;
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("quillet-test", target.c_str(), "tmpfs", 0, options.c_str()) != 0)
        err = errno;
      if (::write(ready[1], &err, sizeof err) != sizeof err) ::_exit(2);
      char byte;
      // Until the test closes its end: then the namespace and the tmpfs go.
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    int err = -1;
    const bool told = pid_ > 0 && ::read(ready[0], &err, sizeof err) == sizeof err;
    ::close(ready[0]);
    if (!told || err != 0)
      reason = "no private tmpfs at " + target + ": " + (told ? std::strerror(err) : "the holder did not start");
  }
  ~PrivateTmpfs() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  bool ready() const { return reason.empty(); }
  // `path` (absolute, under the folder) as this process reaches it.
  std::filesystem::path outside(const std::filesystem::path& path) const {
    return std::filesystem::path("/proc/" + std::to_string(pid_) + "/root") / path.relative_path();
  }
  // The program and arguments that start `program` inside the namespace, as the
  // same process (nsenter enters and then runs it in its place).
  std::vector<std::string> enter_args(const std::string& program) const {
    return {"--mount=/proc/" + std::to_string(pid_) + "/ns/mnt", "--", program};
  }
  // Fills the tmpfs until not one more byte fits, with one file at `filler`.
  bool fill(const std::filesystem::path& filler) const {
    const int fd = ::open(outside(filler).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(64 * 1024, 'f');
    bool full = false;
    for (std::size_t size = block.size(); size > 0;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n < 0 && errno == ENOSPC) {
        full = true;
        size /= 2;
      } else if (n <= 0) {
        break;
      }
    }
    ::close(fd);
    return full;
  }

  std::string reason;

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

}  // namespace quillet::test
