#pragma once
// A small disk of the test's own: a tmpfs of a given size mounted over a folder in
// a private mount namespace that the calling thread enters while the disk lives
// (PrivateMounts). When it goes, the disk is unmounted (its files go with it).
// Needs root (a test skips without it, QUILLET_SKIP_MISSING): ready() says whether
// the disk could be made, error() why not.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/private_mounts.h"

namespace quillet::test {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
    mounted_ = mounts_.mount_tmpfs(folder_, bytes);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ready() const { return mounted_; }
  const std::string& error() const { return mounts_.error(); }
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
  PrivateMounts mounts_;
  bool mounted_ = false;
};

}  // namespace quillet::test
