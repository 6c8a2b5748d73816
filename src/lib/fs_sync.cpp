#include "lib/fs_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/errors.h"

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

}  // namespace quillet
