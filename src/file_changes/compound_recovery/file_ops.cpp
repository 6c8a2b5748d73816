#include "file_changes/compound_recovery/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/text.h"
#include "platform/unique_fd.h"

namespace quillet::file_changes::compound_recovery {

namespace {

constexpr std::size_t kCompareChunk = 1024 * 1024;

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Fills `buffer` as far as the file allows; the byte count, or -errno.
ssize_t read_chunk(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

Status copy_file_synced(FileIo& io, Durability grade, const std::filesystem::path& source,
                        const std::filesystem::path& destination) {
  platform::UniqueFd in(open_retry(source.c_str(), O_RDONLY));
  if (!in) return fail(path_error_text(source, errno));
  platform::UniqueFd out(open_retry(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!out) return fail(path_error_text(destination, errno));
  if (int err = copy_file_contents(in.get(), out.get()))
    return fail(path_to_text(source) + " -> " + path_to_text(destination) + ": " + io_error_to_string(err));
  if (int err = io.flush_open_file(out.get(), destination, grade, false))
    return fail(path_error_text(destination, err));
  return ok_status();
}

Result<bool> files_equal_chunked(const std::filesystem::path& first, const std::filesystem::path& second) {
  struct stat a {};
  struct stat b {};
  if (::stat(first.c_str(), &a) != 0) return fail(path_error_text(first, errno));
  if (::stat(second.c_str(), &b) != 0) return fail(path_error_text(second, errno));
  if (a.st_size != b.st_size) return false;
  platform::UniqueFd fa(open_retry(first.c_str(), O_RDONLY));
  if (!fa) return fail(path_error_text(first, errno));
  platform::UniqueFd fb(open_retry(second.c_str(), O_RDONLY));
  if (!fb) return fail(path_error_text(second, errno));
  std::vector<char> left(kCompareChunk);
  std::vector<char> right(kCompareChunk);
  for (;;) {
    ssize_t n = read_chunk(fa.get(), left.data(), left.size());
    if (n < 0) return fail(path_error_text(first, static_cast<int>(-n)));
    ssize_t m = read_chunk(fb.get(), right.data(), right.size());
    if (m < 0) return fail(path_error_text(second, static_cast<int>(-m)));
    if (n != m || std::memcmp(left.data(), right.data(), static_cast<std::size_t>(n)) != 0) return false;
    if (n == 0) return true;
  }
}

}  // namespace quillet::file_changes::compound_recovery
