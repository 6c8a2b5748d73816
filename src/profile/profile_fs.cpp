#include "profile/profile_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "platform/unique_fd.h"

namespace quillet::profile_fs {

Error upgrade_io_error(const std::filesystem::path& path, int os_error) {
  return fail_coded(err::profileUpgrade, path_error_text(path, os_error));
}

Error upgrade_io_error(const std::filesystem::path& path, const std::error_code& ec) {
  return fail_coded(err::profileUpgrade, path_error_text(path, ec));
}

Status copy_file_keeping_mode(const std::filesystem::path& source, const std::filesystem::path& destination) {
  // Not blocking: a pipe in the source's place must not wait for a writer.
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return upgrade_io_error(source, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return upgrade_io_error(source, errno);
  if (!S_ISREG(st.st_mode)) return upgrade_io_error(source, EOPNOTSUPP);
  platform::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IWUSR));
  if (!out) return upgrade_io_error(destination, errno);
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return upgrade_io_error(destination, errno);
  if (int err = copy_file_contents(in.get(), out.get())) return upgrade_io_error(source, err);
  if (::close(out.release()) != 0 && errno != EINTR) return upgrade_io_error(destination, errno);
  return {};
}

// The seam's file flush opens the file read-only, which is enough on Linux. Opening
// for writing would fail for a file whose mode forbids writing, and a copy keeps its
// source's mode, so a single read-only file in a profile would make every backup and
// restore fail.
Status fsync_file(FileIo& io, const std::filesystem::path& path) {
  if (int err = io.flush_file(path, Durability::journal)) return upgrade_io_error(path, err);
  return {};
}

Status fsync_dir(FileIo& io, const std::filesystem::path& dir) {
  if (int err = io.flush_folder(dir, Durability::journal)) return upgrade_io_error(dir, err);
  return {};
}

}  // namespace quillet::profile_fs
