#include "lib/read_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace quillet {

int read_file_blocks(const std::filesystem::path& path,
                     const std::function<void(const char* data, std::size_t size)>& take,
                     bool* failed_at_open) {
  constexpr std::size_t kBlock = 64 * 1024;
  if (failed_at_open) *failed_at_open = false;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (failed_at_open) *failed_at_open = true;
    return errno;
  }
  auto buf = std::make_unique<char[]>(kBlock);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    take(buf.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

int read_whole_file(const std::filesystem::path& path, std::string& out, bool* failed_at_open) {
  out.clear();
  return read_file_blocks(
      path, [&](const char* data, std::size_t size) { out.append(data, size); }, failed_at_open);
}

}  // namespace quillet
