#include "platform/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors.h"
#include "platform/unique_fd.h"

namespace quillet::platform {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using OpenDir = std::unique_ptr<DIR, DirCloser>;

// A process that ended since /proc was listed, or whose descriptors are not ours
// to look into: either way it holds nothing this scan can report.
bool gone_or_hidden(int err) { return err == ENOENT || err == ESRCH || err == EACCES || err == EPERM; }

bool is_pid_name(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// Whether the link text of a descriptor names a file called `name`: only those are
// looked at further, so that the descriptors of other files (a hung network mount
// among them) are never followed.
bool link_ends_with_name(std::string_view link, std::string_view name) {
  return link.size() > name.size() && link.ends_with(name) && link[link.size() - name.size() - 1] == '/';
}

// Whether one of the descriptors listed in `fd_dir` is open on the target file.
bool holds_target(DIR* fd_dir, std::string_view name, const struct stat& target) {
  const int dir_fd = ::dirfd(fd_dir);
  char link[PATH_MAX];
  while (const dirent* entry = ::readdir(fd_dir)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(dir_fd, entry->d_name, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
    if (!link_ends_with_name(std::string_view(link, static_cast<size_t>(n)), name)) continue;
    // Following the descriptor's link reaches the open file itself, renamed or not.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0) continue;  // closed meanwhile
    if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<pid_t>> processes_holding_file(const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return fail(path_error_text(path, errno));
  const std::string name = path.filename().string();

  const OpenDir proc(::opendir("/proc"));
  if (!proc) return fail(path_error_text("/proc", errno));
  std::vector<pid_t> holders;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!is_pid_name(entry->d_name)) continue;
    const std::string fd_path = std::string(entry->d_name) + "/fd";
    UniqueFd fd_dir_fd(::openat(::dirfd(proc.get()), fd_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_dir_fd) {
      const int err = errno;
      if (gone_or_hidden(err)) continue;
      return fail(path_error_text("/proc/" + fd_path, err));
    }
    // fdopendir looks at the directory again, and a process that ends in between
    // leaves it unreadable.
    const OpenDir fd_dir(::fdopendir(fd_dir_fd.get()));
    if (!fd_dir) {
      const int err = errno;
      if (gone_or_hidden(err)) continue;
      return fail(path_error_text("/proc/" + fd_path, err));
    }
    fd_dir_fd.release();
    if (holds_target(fd_dir.get(), name, target)) holders.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
  }
  return holders;
}

}  // namespace quillet::platform
