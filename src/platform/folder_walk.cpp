#include "platform/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quillet::platform {

namespace fs = std::filesystem;

namespace {

fs::file_type type_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return fs::file_type::regular;
    case S_IFDIR: return fs::file_type::directory;
    case S_IFLNK: return fs::file_type::symlink;
    case S_IFIFO: return fs::file_type::fifo;
    case S_IFSOCK: return fs::file_type::socket;
    case S_IFCHR: return fs::file_type::character;
    case S_IFBLK: return fs::file_type::block;
    default: return fs::file_type::unknown;
  }
}

// Closes the listing (and the descriptor fdopendir took) when it goes.
struct FolderListing {
  DIR* dir;
  ~FolderListing() {
    if (dir) ::closedir(dir);
  }
};

}  // namespace

UniqueFd open_folder_at(int dir_fd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd open_folder(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd open_folder_below(const fs::path& root, const fs::path& below) {
  if (below.has_root_path()) {
    errno = EINVAL;
    return {};
  }
  const UniqueFd folder = open_folder(root);
  if (!folder) return {};
  return open_folder_below_at(folder.get(), below);
}

UniqueFd open_folder_below_at(int dir_fd, const fs::path& below) {
  if (below.has_root_path()) {
    errno = EINVAL;
    return {};
  }
  UniqueFd folder = open_folder_at(dir_fd, ".");
  for (const fs::path& step : below) {
    if (!folder) break;
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      errno = EINVAL;
      return {};
    }
    folder = open_folder_at(folder.get(), step.native());
  }
  return folder;
}

UniqueFd open_folder_inside(const fs::path& root, const fs::path& folder) {
  const fs::path below = folder.lexically_relative(root);
  if (below.empty() || *below.begin() == "..") {
    errno = EINVAL;
    return {};
  }
  return open_folder_below(root, below);
}

int list_folder_at(int dir_fd, std::vector<FolderEntry>& entries) {
  // A listing of its own: fdopendir takes the descriptor it is given, and the
  // caller keeps `dir_fd`.
  int own;
  do {
    own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (own < 0 && errno == EINTR);
  if (own < 0) return errno;
  const FolderListing listing{::fdopendir(own)};
  if (!listing.dir) {
    const int error = errno;
    ::close(own);
    return error;
  }
  entries.clear();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.dir);
    if (!entry) return errno;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    FolderEntry found{entry->d_name};
    struct stat st {};
    found.type = ::fstatat(own, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? type_of_mode(st.st_mode)
                                                                              : fs::file_type::not_found;
    entries.push_back(std::move(found));
  }
}

namespace {

// Removes what the open folder `folder_fd` holds, never following a link.
int empty_folder(int folder_fd) {
  std::vector<FolderEntry> entries;
  int first = list_folder_at(folder_fd, entries);
  for (const FolderEntry& entry : entries)
    if (const int error = remove_tree_at(folder_fd, entry.name); error != 0 && first == 0) first = error;
  return first;
}

int gone_is_no_error(int error) { return error == ENOENT ? 0 : error; }

// Whether the open folder `inner_fd` lies on the same mount as the open folder
// `outer_fd`. A bind mount has a mount of its own even over the same file system
// (the same device number), so mount ids are compared where the kernel gives
// them, devices otherwise; what cannot be examined counts as another mount.
bool on_same_mount(int outer_fd, int inner_fd) {
  struct statx outer {}, inner {};
  if (::statx(outer_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &outer) == 0 &&
      ::statx(inner_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &inner) == 0) {
    if (outer.stx_mask & inner.stx_mask & STATX_MNT_ID) return outer.stx_mnt_id == inner.stx_mnt_id;
    return outer.stx_dev_major == inner.stx_dev_major && outer.stx_dev_minor == inner.stx_dev_minor;
  }
  struct stat a {}, b {};
  return ::fstat(outer_fd, &a) == 0 && ::fstat(inner_fd, &b) == 0 && a.st_dev == b.st_dev;
}

// The folder `name` of `dir_fd` opened for a removal, which empties it through the
// descriptor: a mount point there (another file system, or another folder bound
// at the name) is EXDEV, and nothing behind it is reached.
UniqueFd open_folder_to_remove(int dir_fd, const std::string& name) {
  UniqueFd folder = open_folder_at(dir_fd, name);
  if (folder && !on_same_mount(dir_fd, folder.get())) {
    errno = EXDEV;
    return {};
  }
  return folder;
}

}  // namespace

int remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return gone_is_no_error(errno);
  if (S_ISDIR(st.st_mode)) {
    // A link put in the folder's place between the look and the open fails the
    // open: nothing is reached through it.
    const UniqueFd folder = open_folder_to_remove(dir_fd, name);
    if (!folder) return gone_is_no_error(errno);
    if (const int error = empty_folder(folder.get())) return error;
    return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : gone_is_no_error(errno);
  }
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : gone_is_no_error(errno);
}

int remove_tree_inside(const fs::path& root, const fs::path& path) {
  const UniqueFd folder = open_folder_inside(root, path.parent_path());
  if (!folder) return gone_is_no_error(errno);
  return remove_tree_at(folder.get(), path.filename().native());
}

int remove_file_inside(const fs::path& root, const fs::path& path) {
  const UniqueFd folder = open_folder_inside(root, path.parent_path());
  if (!folder) return gone_is_no_error(errno);
  return ::unlinkat(folder.get(), path.filename().c_str(), 0) == 0 ? 0 : gone_is_no_error(errno);
}

int lock_folder(int folder_fd, bool wait) {
  while (::flock(folder_fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

bool names_folder(int dir_fd, const std::string& name, int folder_fd) {
  struct stat named {}, opened {};
  return ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(folder_fd, &opened) == 0 &&
         S_ISDIR(named.st_mode) && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

int remove_unlocked_folder_at(int dir_fd, const std::string& name) {
  const UniqueFd folder = open_folder_to_remove(dir_fd, name);
  if (!folder) return gone_is_no_error(errno);
  if (const int error = lock_folder(folder.get(), false)) return error;
  // The name may have gone (or come to name another folder) between the open and
  // the lock: what it names now was never locked here.
  if (!names_folder(dir_fd, name, folder.get())) return 0;
  // Emptied through the locked open itself, so that only the final removal of the
  // empty folder goes by name.
  if (const int error = empty_folder(folder.get())) return error;
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : gone_is_no_error(errno);
}

}  // namespace quillet::platform
