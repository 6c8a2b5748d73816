#include "lib/read_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

namespace quillet {

namespace {

// Hands each block read to `take` until the end of the file or until `take` returns
// false.
int read_blocks_while(const std::filesystem::path& path,
                      const std::function<bool(const char* data, std::size_t size)>& take,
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
    if (!take(buf.get(), static_cast<std::size_t>(n))) break;
  }
  ::close(fd);
  return 0;
}

}  // namespace

int read_file_blocks(const std::filesystem::path& path,
                     const std::function<void(const char* data, std::size_t size)>& take,
                     bool* failed_at_open) {
  return read_blocks_while(
      path,
      [&](const char* data, std::size_t size) {
        take(data, size);
        return true;
      },
      failed_at_open);
}

int read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes, std::string& out) {
  out.clear();
  if (max_bytes == 0) return 0;
  return read_blocks_while(
      path,
      [&](const char* data, std::size_t size) {
        out.append(data, std::min(size, max_bytes - out.size()));
        return out.size() < max_bytes;
      },
      nullptr);
}

int read_whole_file(const std::filesystem::path& path, std::string& out, bool* failed_at_open) {
  out.clear();
  return read_file_blocks(
      path, [&](const char* data, std::size_t size) { out.append(data, size); }, failed_at_open);
}

bool is_regular_file_quiet(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace quillet
