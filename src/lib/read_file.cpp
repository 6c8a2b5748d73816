#include "lib/read_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "lib/errors.h"

namespace quillet {

namespace {

// Hands each block read from `fd` to `take` until the end of the file or until
// `take` returns false; the descriptor stays open.
int read_open_blocks_while(int fd, const std::function<bool(const char* data, std::size_t size)>& take) {
  constexpr std::size_t kBlock = 64 * 1024;
  // Not zeroed first: each start reads every process's small /proc files through
  // here, and clearing 64 KiB for each was needless work (under the sanitizers,
  // most of that scan's time).
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (!take(buf.get(), static_cast<std::size_t>(n))) return 0;
  }
}

// Hands each block read to `take` until the end of the file or until `take` returns
// false.
int read_blocks_while(const std::filesystem::path& path,
                      const std::function<bool(const char* data, std::size_t size)>& take,
                      bool* failed_at_open, PrefixReadRule rule = PrefixReadRule::any) {
  if (failed_at_open) *failed_at_open = false;
  int fd;
  do {
    fd = ::open(path.c_str(),
                O_RDONLY | O_NONBLOCK | O_CLOEXEC | (rule == PrefixReadRule::regular_file_no_follow ? O_NOFOLLOW : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (failed_at_open) *failed_at_open = true;
    return errno;
  }
  if (rule != PrefixReadRule::any) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return kNotRegularFile;
    }
  }
  const int err = read_open_blocks_while(fd, take);
  ::close(fd);
  return err;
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

int read_open_file_blocks(int fd, const std::function<void(const char* data, std::size_t size)>& take) {
  return read_open_blocks_while(fd, [&](const char* data, std::size_t size) {
    take(data, size);
    return true;
  });
}

int read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes, std::string& out,
                     PrefixReadRule rule) {
  out.clear();
  if (max_bytes == 0 && rule == PrefixReadRule::any) return 0;
  return read_blocks_while(
      path,
      [&](const char* data, std::size_t size) {
        out.append(data, std::min(size, max_bytes - out.size()));
        return out.size() < max_bytes;
      },
      nullptr, rule);
}

int read_whole_file(const std::filesystem::path& path, std::string& out, bool* failed_at_open,
                    PrefixReadRule rule) {
  out.clear();
  return read_blocks_while(
      path,
      [&](const char* data, std::size_t size) {
        out.append(data, size);
        return true;
      },
      failed_at_open, rule);
}

std::string read_failure_text(int error) {
  if (error == kNotRegularFile || error == ELOOP) return "not a regular file";
  return io_error_to_string(error);
}

bool is_regular_file_quiet(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace quillet
