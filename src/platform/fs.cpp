/*
 * Wraps stat, statx, open, write and statvfs so that a failed call comes back as a false, an empty
 * optional or an error carrying errno. No state is kept between calls. The longest path is
 * copy_regular_file, where the order matters: the source is opened and checked before the
 * destination is touched, permissions are set around the moving of the bytes, and the flush comes
 * before the close. Renaming and flushing go through the caller's FileIo, while the other calls
 * reach the system directly.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "lib/errors.h"
#include "platform/unique_fd.h"

namespace quillet::platform {

namespace {

// Reports `err` (0: success) through `os_error` and as a Status.
Status finish(int err, ErrorCode error_code, int* os_error) {
  if (os_error) *os_error = err;
  if (err) return fail(coded_error_io(error_code, err));
  return {};
}

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::chrono::system_clock::time_point> file_modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

Result<FileTimes> read_file_times_at(int dir_fd, const char* name) {
  struct statx st {};
  if (::statx(dir_fd, name, 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0)
    return fail(io_error_to_string(errno));
  FileTimes times;
  times.size = st.stx_size;
  times.modified = {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
  // Asking for the birth time does not guarantee it: statx succeeds without it and clears its bit
  // in stx_mask, so the mask decides, not the return value.
  times.created = (st.stx_mask & STATX_BTIME) ? FileTime{st.stx_btime.tv_sec, st.stx_btime.tv_nsec} : times.modified;
  return times;
}

Result<FileTimes> read_file_times(const std::filesystem::path& path) { return read_file_times_at(AT_FDCWD, path.c_str()); }

Result<CopiedSource, CopyError> copy_regular_file(FileIo& io, Durability grade, const std::filesystem::path& source,
                                                  const std::filesystem::path& destination, CopyTarget target,
                                                  CopyMode mode) {
  auto failed = [](const std::filesystem::path& path, int err, CopyStep step) {
    return CopyError{{path, err}, step};
  };
  UniqueFd in;
  // O_NONBLOCK lets the open of a FIFO with no writer return at once instead of hanging, so that
  // the file type check below can refuse it.
  do {
    in = UniqueFd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  } while (!in && errno == EINTR);
  if (!in) return failed(source, errno, CopyStep::source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return failed(source, errno, CopyStep::source);
  // Refused before the destination is opened, so an existing file there is not truncated for a
  // source that cannot be copied.
  if (!S_ISREG(st.st_mode)) return failed(source, EOPNOTSUPP, CopyStep::source);
  const int create = target == CopyTarget::create_new ? O_CREAT | O_EXCL : O_CREAT | O_TRUNC;
  // A new file is created with the bits it keeps, so that the umask narrows them as
  // it narrows any; an exact mode starts as the owner's alone and is set below.
  const mode_t created = mode.exact ? S_IRUSR | S_IWUSR : st.st_mode & 0777;
  UniqueFd out;
  do {
    out = UniqueFd(::open(destination.c_str(), O_WRONLY | create | O_CLOEXEC, created));
  } while (!out && errno == EINTR);
  if (!out) return failed(destination, errno, CopyStep::destination);
  // An exact mode is set in two steps because writing can clear the set-ID bits. For 04755 the
  // copy gets 0755 before the bytes and 04755 after them; for 0600 the second step is skipped. The
  // first fchmod is also needed under CopyTarget::replace, since open ignores its mode argument
  // for a file that already exists.
  constexpr mode_t kSetIds = S_ISUID | S_ISGID;
  if (mode.exact && ::fchmod(out.get(), *mode.exact & ~kSetIds & 07777) != 0)
    return failed(destination, errno, CopyStep::destination);
  if (int err = copy_file_contents(in.get(), out.get())) return failed(source, err, CopyStep::bytes);
  if (mode.exact && (*mode.exact & kSetIds) && ::fchmod(out.get(), *mode.exact & 07777) != 0)
    return failed(destination, errno, CopyStep::destination);
  if (int err = io.flush_open_file(out.get(), destination, grade, false))
    return failed(destination, err, CopyStep::flush);
  // The descriptor is released first so that the destructor does not close it again. On Linux a
  // close that reports EINTR has already freed the number, so it counts as done; a retry could
  // close a file another thread has just opened.
  if (::close(out.release()) != 0 && errno != EINTR) return failed(destination, errno, CopyStep::destination);
  // The mask drops the file type bits: an st_mode of 0100644 is returned as 0644.
  return CopiedSource{static_cast<mode_t>(st.st_mode & 07777), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}};
}

Status write_whole_file(const std::filesystem::path& path, std::string_view content,
                        ErrorCode error_code, int* os_error) {
  // The 0600 applies only to a file created here; an existing one keeps its permissions.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return finish(errno, error_code, os_error);
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return finish(errno, error_code, os_error);
    }
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the
    // remaining 6. Empty content skips the loop and leaves an empty file.
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0 && errno != EINTR) return finish(errno, error_code, os_error);
  return finish(0, error_code, os_error);
}

Status rename_noreplace(FileIo& io, const std::filesystem::path& from, const std::filesystem::path& to,
                        ErrorCode error_code, int* os_error) {
  return finish(io.rename_no_replace(from, to, Durability::replace), error_code, os_error);
}

Result<std::uint64_t> disk_free_bytes(const std::filesystem::path& path, ErrorCode error_code,
                                      int* os_error) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) {
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    if (os_error) *os_error = err;
    return fail(coded_error_io(error_code, err));
  }
  if (os_error) *os_error = 0;
  // The count is in units of f_frsize: 1000 available blocks of 4096 bytes give 4096000. Both
  // factors are widened first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace quillet::platform
