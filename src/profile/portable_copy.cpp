#include "profile/portable_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "lib/errors.h"

namespace quillet {

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr size_t kFirstBlock = 4 * 1024;

Error os_error(int err) { return Error{io_error_to_string(err)}; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads until `want` bytes are in `buf` or the file ends; returns the count.
Result<size_t> read_full(int fd, char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool same_mtime(const struct stat& x, const struct stat& y) {
  return x.st_mtim.tv_sec == y.st_mtim.tv_sec && x.st_mtim.tv_nsec == y.st_mtim.tv_nsec;
}

}  // namespace

Result<bool> files_identical(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0) return os_error(errno);
  if (::stat(b.c_str(), &sb) != 0) return os_error(errno);
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;

  Fd fa, fb;
  fa.fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa.fd < 0) return os_error(errno);
  fb.fd = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb.fd < 0) return os_error(errno);

  // Different files of one size mostly differ near the start (a copy-history lookup
  // compares a new file with every catalogued file of its size): the first block is
  // small, and the buffers are not cleared before they are filled.
  auto buf_a = std::make_unique_for_overwrite<char[]>(kBlock);
  auto buf_b = std::make_unique_for_overwrite<char[]>(kBlock);
  for (size_t block = kFirstBlock;; block = kBlock) {
    size_t n = QTRY(read_full(fa.fd, buf_a.get(), block));
    if (n == 0) break;
    size_t m = QTRY(read_full(fb.fd, buf_b.get(), n));
    // The second file ended before the first: it shrank while being read.
    if (m < n) return Error{"failed to fill whole buffer"};
    if (std::memcmp(buf_a.get(), buf_b.get(), n) != 0) return false;
  }
  char extra;
  size_t tail = QTRY(read_full(fb.fd, &extra, 1));
  if (tail != 0) return false;

  struct stat sa2 {}, sb2 {};
  if (::stat(a.c_str(), &sa2) != 0) return os_error(errno);
  if (::stat(b.c_str(), &sb2) != 0) return os_error(errno);
  return sa2.st_size == sa.st_size && sb2.st_size == sb.st_size && same_mtime(sa, sa2) &&
         same_mtime(sb, sb2);
}

}  // namespace quillet
