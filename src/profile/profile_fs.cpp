#include "profile/profile_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "lib/errors.h"
#include "lib/fs_sync.h"

namespace quillet::profile_fs {

Error upgrade_io_error(const std::filesystem::path& path, int os_error) {
  return fail_coded(err::profileUpgrade, path_error_text(path, os_error));
}

Error upgrade_io_error(const std::filesystem::path& path, const std::error_code& ec) {
  return fail_coded(err::profileUpgrade, path_error_text(path, ec));
}

// A read-only descriptor is enough for fsync on Linux. Opening for writing would fail
// for a file whose mode forbids writing, and a copy keeps its source's mode, so a
// single read-only file in a profile would make every backup and restore fail.
Status fsync_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return upgrade_io_error(path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return upgrade_io_error(path, err);
  return {};
}

Status fsync_dir(const std::filesystem::path& dir) {
  if (int err = unseamed_file_io().flush_folder(dir, Durability::journal)) return upgrade_io_error(dir, err);
  return {};
}

}  // namespace quillet::profile_fs
