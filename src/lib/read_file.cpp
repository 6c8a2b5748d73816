#include "lib/read_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace quillet {

int read_whole_file(const std::filesystem::path& path, std::string& out, bool* failed_at_open) {
  out.clear();
  if (failed_at_open) *failed_at_open = false;
  int fd;
  // Non-blocking, so that a pipe in the place of a file (a manifest or settings file
  // in a tampered backup) reads as empty instead of waiting for a writer.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (failed_at_open) *failed_at_open = true;
    return errno;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace quillet
