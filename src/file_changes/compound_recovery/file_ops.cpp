/*
 * Copies files with errors turned into plain text, and compares two files without holding either
 * whole in memory. The comparison first settles what it can by size, then reads both files in
 * step. Its helpers absorb interrupted calls and short reads, so that two chunks can be compared
 * as units.
 */
#include "file_changes/compound_recovery/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/errors.h"
#include "lib/text.h"
#include "platform/unique_fd.h"

namespace quillet::file_changes::compound_recovery {

namespace {

constexpr std::size_t kCompareChunk = 1024 * 1024;

// O_CLOEXEC keeps the descriptor from passing to programs started while the file is open.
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
  // A single read may return less than asked before the end of the file. Filling on until `size`
  // or end of file means a short count shows the end: reads of 600000 and 448576 bytes make one
  // full chunk of 1048576.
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

Result<platform::CopiedSource> copy_file_synced(FileIo& io, Durability grade, const std::filesystem::path& source,
                                                const std::filesystem::path& destination, platform::CopyMode mode) {
  auto copied = platform::copy_regular_file(io, grade, source, destination, platform::CopyTarget::replace, mode);
  if (copied) return *copied;
  const platform::CopyError& e = copied.error();
  if (e.step == platform::CopyStep::bytes)
    return fail(path_to_text(source) + " -> " + path_to_text(destination) + ": " + io_error_to_string(e.os_error));
  return fail(e.text());
}

Result<bool> files_equal_chunked(const std::filesystem::path& first, const std::filesystem::path& second) {
  struct stat a {};
  struct stat b {};
  // A missing or unreadable file is an error, not "different", so callers must tell a failure from
  // false.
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
    // The counts are compared first, so memcmp sees only bytes both reads filled. This also covers
    // a file that grew or shrank after the size check.
    if (n != m || std::memcmp(left.data(), right.data(), static_cast<std::size_t>(n)) != 0) return false;
    // Both files ended together. Two equal files of 2.5 MiB match in chunks of 1, 1 and 0.5 MiB
    // and return true on the fourth pass; two empty files do so on the first.
    if (n == 0) return true;
  }
}

}  // namespace quillet::file_changes::compound_recovery
