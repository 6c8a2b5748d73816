#include "profile/profile_fs.h"

#include "lib/errors.h"
#include "platform/fs.h"

namespace quillet::profile_fs {

Error upgrade_io_error(const std::filesystem::path& path, int os_error) {
  return fail_coded(err::profileUpgrade, path_error_text(path, os_error));
}

Error upgrade_io_error(const std::filesystem::path& path, const std::error_code& ec) {
  return fail_coded(err::profileUpgrade, path_error_text(path, ec));
}

Status copy_file_flushed(FileIo& io, const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (auto copied = platform::copy_regular_file(io, Durability::journal, source, destination,
                                                platform::CopyTarget::replace, platform::CopyMode::like_cp());
      !copied)
    return upgrade_io_error(copied.error().path, copied.error().os_error);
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
