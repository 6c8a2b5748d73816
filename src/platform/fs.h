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

// Copies `source`, a regular file (anything else is EOPNOTSUPP; a FIFO is never
// waited on), into `destination`, given the source's permission bits whatever the
// umask, as std::filesystem::copy_file does; nothing is flushed. A copy cut short
// fails with the system's cause (a full disk is ENOSPC, the file-size limit EFBIG),
// where copy_file tells only a short count, as EIO. The error names the path it
// concerns: the source for opening and reading it and for the copy of its bytes,
// the destination for making it. A failed copy may leave the destination behind.
Result<void, PathError> copy_regular_file(const std::filesystem::path& source,
                                          const std::filesystem::path& destination, CopyTarget target);

// Bytes free for this user on the file system holding `path`.
Result<std::uint64_t> disk_free_bytes(const std::filesystem::path& path, ErrorCode error_code,
                                      int* os_error = nullptr);

}  // namespace quillet::platform
