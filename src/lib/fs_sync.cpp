#include "lib/fs_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/errors.h"
#include "lib/text.h"

namespace quillet {

Status flush_folder(const std::filesystem::path& dir, ErrorCode error_code, int* os_error) {
  const char* name = dir.empty() ? "." : dir.c_str();
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      if (errno != EINVAL) err = errno;
      break;
    }
    // Linux releases the descriptor even when close reports EINTR; never close twice.
    ::close(fd);
  }
  if (os_error) *os_error = err;
  if (err) return fail(coded_error_io(error_code, err));
  return ok_status();
}

Status write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  auto failed = [&](int os_error) { return fail(path_error_text(path, os_error)); };
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed(errno);
  int err = 0;
  std::size_t done = 0;
  while (err == 0 && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    if (n == 0) err = EIO;
    done += static_cast<std::size_t>(n);
  }
  while (err == 0 && ::fsync(fd) != 0) {
    if (errno != EINTR) err = errno;
  }
  // Linux releases the descriptor even when close reports EINTR; never close twice.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err) return failed(err);
  return ok_status();
}

}  // namespace quillet
