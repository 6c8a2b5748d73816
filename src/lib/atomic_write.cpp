#include "lib/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "lib/errors.h"
#include "lib/fs_sync.h"

namespace quillet {
namespace {

constexpr ErrorCode kCode = err::settingsWrite;

std::atomic<std::uint64_t> g_write_counter{0};

int retry_close(int fd) {
  // Linux releases the descriptor even when close reports EINTR; never close twice.
  return ::close(fd);
}

Status write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{coded_error_io(kCode, errno)};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok_status();
}

}  // namespace

std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target, long pid,
                                             unsigned long long counter) {
  std::string name = target.filename().string();
  name += '.';
  name += std::to_string(pid);
  name += '.';
  name += std::to_string(counter);
  name += ".tmp";
  return target.parent_path() / name;
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view content,
                         mode_t mode) {
  const std::uint64_t counter = g_write_counter.fetch_add(1, std::memory_order_relaxed);
  const std::filesystem::path temp =
      atomic_write_temp_path(target, static_cast<long>(::getpid()), counter);

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error{coded_error_io(kCode, errno)};

  auto fail_and_remove = [&](int err) -> Status {
    ::unlink(temp.c_str());
    return Error{coded_error_io(kCode, err)};
  };

  Status written = write_all(fd, content);
  if (!written.ok()) {
    retry_close(fd);
    ::unlink(temp.c_str());
    return written;
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    retry_close(fd);
    return fail_and_remove(err);
  }
  if (retry_close(fd) != 0 && errno != EINTR) return fail_and_remove(errno);

  if (::rename(temp.c_str(), target.c_str()) != 0) return fail_and_remove(errno);

  // Makes the rename itself durable. Best effort: by now the target already has its
  // new content, and a write reported as failed must leave the old one, so a folder
  // that cannot be opened or flushed (no read permission, an I/O error) does not
  // turn the completed write into a failure.
  (void)flush_folder(target.parent_path(), kCode);
  return ok_status();
}

}  // namespace quillet
