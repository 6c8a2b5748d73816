#pragma once
// File-system calls the program needs beyond std::filesystem. Each failure is
// the coded error `error_code` with the system's text; where a caller must tell
// failures apart, `os_error` (when given) receives the errno value (0 on success).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/error_codes.h"
#include "lib/file_io.h"
#include "lib/fs_sync.h"
#include "lib/result.h"

namespace quillet::platform {

// Whether something exists at `path`, links followed (a dangling link does not
// count); a folder that cannot be searched counts as nothing there.
bool path_exists(const std::filesystem::path& path);
// Whether `path` is a regular file, links followed.
bool is_plain_file(const std::filesystem::path& path);

// The last-modification time of `path`, links followed, to the nanosecond; none
// when it cannot be read.
std::optional<std::chrono::system_clock::time_point> file_modified_time(const std::filesystem::path& path);

// A file time as seconds and nanoseconds since the Unix epoch.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};
struct FileTimes {
  std::uint64_t size = 0;
  FileTime created;   // the birth time where the file system keeps one, else the modification time
  FileTime modified;
};
// Size and times of `path`, links followed. Error: the system's text, no code.
Result<FileTimes> read_file_times(const std::filesystem::path& path);
// The same for `name` relative to the open folder `dir_fd` (or AT_FDCWD): a walk
// that reads many files of one folder saves resolving each full path.
Result<FileTimes> read_file_times_at(int dir_fd, const char* name);

// Renames `from` to `to` only when `to` does not exist; an existing target gives
// EEXIST ("File exists (os error 17)") and leaves both untouched. Uses
// the seam's rename_no_replace.
Status rename_noreplace(FileIo& io, const std::filesystem::path& from, const std::filesystem::path& to,
                        ErrorCode error_code, int* os_error = nullptr);

// Creates or truncates `path` and writes `content` into it (no flush, no rename:
// for scratch files that no reader shares). A failed write leaves the partial file.
Status write_whole_file(const std::filesystem::path& path, std::string_view content,
                        ErrorCode error_code, int* os_error = nullptr);

// What copy_regular_file does with a file already at its destination.
enum class CopyTarget {
  create_new,  // leaves it and fails with EEXIST; a link there is never followed
  replace,     // empties it and copies into it
};

// The permission bits copy_regular_file gives the copy.
struct CopyMode {
  // The source's read, write and execute bits, narrowed by the umask as any new
  // file's are, without set-user-ID, set-group-ID and sticky: what `cp` gives a copy
  // (a file already there under CopyTarget::replace keeps its own, as with `cp`).
  static CopyMode like_cp() { return {}; }
  // `bits` as they stand, whatever the umask and whatever was there: a recovery
  // copy's 0600, a restore's recorded mode. The bytes never lie open wider than
  // `bits` (the set-ID bits, which a write would clear, come last).
  static CopyMode exactly(mode_t bits) { return {bits}; }

  std::optional<mode_t> exact;
};

// The step of copy_regular_file that failed, and the path it names.
enum class CopyStep {
  source,       // opening or reading the source: the source
  destination,  // making the copy, setting its mode or closing it: the destination
  bytes,        // moving the bytes (a full disk is ENOSPC, the file-size limit EFBIG): the source
  flush,        // flushing the copy: the destination
};
struct CopyError : PathError {
  CopyStep step = CopyStep::source;
};

// What copy_regular_file read of the file it copied, from the descriptor it copied
// from (so of that file, whatever took its name since), before the bytes moved.
struct CopiedSource {
  mode_t mode = 0;  // st_mode & 07777
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  FileTime modified;
};

// Copies `source`, a regular file (anything else is EOPNOTSUPP; a FIFO is never
// waited on), into `destination` with the bits `mode` gives, and flushes the copy
// as a `grade` step of `io` before it returns: every copy the program makes, for
// the user and for its own recovery, goes through here. A copy cut short fails
// with the system's cause, where copy_file tells only a short count, as EIO. A
// failed copy may leave the destination behind. The source's mode and identity,
// for a caller that records them.
Result<CopiedSource, CopyError> copy_regular_file(FileIo& io, Durability grade, const std::filesystem::path& source,
                                                  const std::filesystem::path& destination, CopyTarget target,
                                                  CopyMode mode);

// Bytes free for this user on the file system holding `path`.
Result<std::uint64_t> disk_free_bytes(const std::filesystem::path& path, ErrorCode error_code,
                                      int* os_error = nullptr);

}  // namespace quillet::platform
