#include "media/exiftool/exiftool_leftover.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "lib/errors.h"
#include "platform/open_files.h"

namespace quillet::media::exiftool {

std::string exiftool_leftover_path(std::string_view full_path) {
  return std::string(full_path) + "_exiftool_tmp";
}

Status clear_exiftool_leftover(const std::string& full_path) {
  const std::string leftover = exiftool_leftover_path(full_path);
  struct stat st {};
  if (::lstat(leftover.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ok_status();
    return fail(path_error_text(leftover, errno));
  }
  const std::string in_the_way = ": ExifTool's temporary file is in the way of writing " + full_path;
  if (!S_ISREG(st.st_mode)) return fail(leftover + in_the_way + " and is not a regular file");
  // A writer's temporary file is owned by the user it runs as. The descriptors of
  // another user's processes are hidden from us, so such a file stays. Among our
  // own user's processes only non-dumpable ones hide theirs (an agent or keyring
  // that chose to), and ExifTool, a Perl program, never is one: the scan below
  // sees every ExifTool that could hold this file, and skipping the hidden ones
  // keeps a running agent from blocking every clean-up. A writer outside this
  // process's view of /proc (in a sandbox with its own process namespace) is out of
  // this check's reach.
  const uid_t self = ::geteuid();
  if (self != 0 && st.st_uid != self)
    return fail(leftover + in_the_way + "; it belongs to another user, whose ExifTool may still be writing");
  // The scan below looks only at descriptors opened through a name like this one
  // (so that it never follows one into a hung network mount): a holder that opened
  // the file through another of its names goes unseen, so a file with more than one
  // name stays.
  if (st.st_nlink > 1)
    return fail(leftover + in_the_way +
                "; it has another name (a hard link), through which a process may hold it open");
  Result<std::vector<pid_t>> holders = platform::processes_holding_file(leftover);
  if (!holders) return fail(leftover + in_the_way + "; whether a process holds it open is unknown: " + holders.error());
  if (!holders->empty()) {
    std::string pids;
    for (pid_t pid : *holders) pids.append(pids.empty() ? "" : ", ").append(std::to_string(pid));
    return fail(leftover + in_the_way + "; it is held open by process" + (holders->size() > 1 ? "es " : " ") + pids +
                " (another ExifTool may be writing the file): try again when it has finished");
  }
  // Not a durable step of the change: a cut that loses the removal leaves the
  // leftover for the next write of the file to remove.
  if (::unlink(leftover.c_str()) != 0 && errno != ENOENT)
    return fail(leftover + in_the_way + "; it cannot be removed: " + io_error_to_string(errno));
  std::fprintf(stderr, "Removed ExifTool's leftover temporary file %s: no process holds it open\n", leftover.c_str());
  return ok_status();
}

}  // namespace quillet::media::exiftool
