#include "lib/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdio.h>
#include <system_error>
#include <vector>

#include "lib/fs_sync.h"

namespace quillet {
namespace {

int flush_fd(int fd, bool data_only = false) {
  while ((data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int open_retrying(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Replacements of a placed entry before empty_placed_file gives up: each one is
// lost only to a process that puts something there again at the same moment.
constexpr int kPlacedFileReplacements = 4;

// Opens `path` for writing as a regular file, nothing of it cut: what else stands
// at the name is replaced by a new empty file, and so is a regular file with
// further names unless `keep_linked`. The descriptor (blocking writes), or -1 with
// errno set.
int open_placed(const std::filesystem::path& path, mode_t mode, FolderAtName folder, bool keep_linked) {
  for (int replacement = 0; replacement < kPlacedFileReplacements; ++replacement) {
    // Without O_TRUNC: nothing is cut before the descriptor shows what was opened.
    // O_NONBLOCK keeps a FIFO from waiting for a reader (ENXIO instead).
    int fd = open_retrying(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EISDIR && folder == FolderAtName::remove) {
      if (const int err = remove_folder_at_name(path); err != 0) {
        errno = err;
        return -1;
      }
      continue;
    }
    if (fd < 0) {
      // ELOOP: a link; ENXIO: a FIFO without a reader, or a socket.
      if (errno != ELOOP && errno != ENXIO) return -1;
    } else {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
      }
      if (S_ISREG(st.st_mode) && (st.st_nlink <= 1 || keep_linked)) {
        // The flag only mattered for the open; writes to the file block as usual.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
      }
      ::close(fd);
    }
    // unlink removes the entry itself: a link, never the file it names.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
    // Something was put there again between the removal and the creation.
  }
  errno = EEXIST;
  return -1;
}

int truncate_open(int fd) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Opens `path` for writing as an empty regular file (empty_placed_file); the
// descriptor, or -1 with errno set.
int open_emptied(const std::filesystem::path& path, mode_t mode, FolderAtName folder = FolderAtName::refuse) {
  const int fd = open_placed(path, mode, folder, false);
  if (fd < 0) return -1;
  if (const int err = truncate_open(fd); err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Writes every byte to the file open as `fd` (-1: its open failed, errno set) and
// closes it.
int write_and_close(int fd, std::string_view bytes) {
  if (fd < 0) return errno;
  int err = 0;
  std::size_t done = 0;
  while (err == 0 && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    if (n == 0) err = EIO;
    done += static_cast<std::size_t>(n);
  }
  // Linux releases the descriptor even when close reports EINTR; never close twice.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

// With `must_be_new`, an existing entry (a link included) is EEXIST and never opened.
int write_unflushed(const std::filesystem::path& path, std::string_view bytes, bool must_be_new, mode_t mode) {
  return write_and_close(must_be_new ? open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)
                                     : open_emptied(path, mode),
                         bytes);
}

int open_at_retrying(int dir_fd, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// fsync of an open folder: a file system that cannot flush folders at all (EINVAL)
// counts as flushed.
int flush_folder_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return errno == EINVAL ? 0 : errno;
  }
  return 0;
}

}  // namespace

int empty_placed_file(const std::filesystem::path& path, mode_t mode, FolderAtName folder) {
  const int opened = open_emptied(path, mode, folder);
  if (opened < 0) return errno;
  // Linux releases the descriptor even when close reports EINTR; never close twice.
  ::close(opened);
  return 0;
}

int open_placed_file(const std::filesystem::path& path, mode_t mode, FolderAtName folder) {
  return open_placed(path, mode, folder, true);
}

int empty_opened_placed_file(int fd, const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // Its other names keep their content: the entry goes, as empty_placed_file has it.
  if (st.st_nlink > 1) return empty_placed_file(path, mode);
  return truncate_open(fd);
}

int RealFileIo::write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Durability) {
  return write_unflushed(path, bytes, false, mode);
}

int RealFileIo::write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                               Durability) {
  return write_unflushed(path, bytes, true, mode);
}

int RealFileIo::flush_file(const std::filesystem::path& path, Durability) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  const int err = flush_fd(fd);
  // Linux releases the descriptor even when close reports EINTR; never close twice.
  ::close(fd);
  return err;
}

int RealFileIo::flush_open_file(int fd, const std::filesystem::path&, Durability, bool data_only) {
  return flush_fd(fd, data_only);
}

int RealFileIo::rename(const std::filesystem::path& from, const std::filesystem::path& to, Durability) {
  return std::rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
}

int RealFileIo::rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                  Durability) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // EINVAL: this file system has no RENAME_NOREPLACE (or the move is invalid,
  // which the fallback reports in its own way).
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return detail::rename_noreplace_fallback(from.c_str(), to.c_str());
  return err;
}

int RealFileIo::flush_folder(const std::filesystem::path& dir, Durability) {
  const char* name = dir.empty() ? "." : dir.c_str();
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  const int err = flush_folder_fd(fd);
  // Linux releases the descriptor even when close reports EINTR; never close twice.
  ::close(fd);
  return err;
}

std::error_code RealFileIo::create_folders(const std::filesystem::path& dir, mode_t mode, Durability grade) {
  // The folders missing now, innermost first.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path leaf = dir.lexically_normal();
  if (!leaf.has_filename()) leaf = leaf.parent_path();
  for (std::filesystem::path p = leaf; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  std::error_code ec;
  if (missing.empty() || missing.front() != leaf) {
    std::filesystem::create_directories(dir, ec);
  } else {
    if (missing.size() > 1) std::filesystem::create_directories(leaf.parent_path(), ec);
    if (!ec && ::mkdir(leaf.c_str(), mode) != 0) {
      const int err = errno;
      // A folder made there at the same moment by another process will do, as
      // create_directories takes one.
      std::error_code kind;
      if (err != EEXIST || !std::filesystem::is_directory(leaf, kind)) ec = std::error_code(err, std::generic_category());
    }
  }
  if (ec) return ec;
  // A new folder is there after a power loss only once the folder holding it is
  // flushed: what the caller puts in it would otherwise go with it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const int err = flush_folder(it->parent_path(), grade);
    if (err != 0 && grade == Durability::journal) return std::error_code(err, std::generic_category());
  }
  return {};
}

int RealFileIo::create_new_folder(const std::filesystem::path& dir, mode_t mode, Durability) {
  return ::mkdir(dir.c_str(), mode) != 0 ? errno : 0;
}

int RealFileIo::remove(const std::filesystem::path& path, Durability) {
  return ::unlink(path.c_str()) != 0 ? errno : 0;
}

int RealFileIo::remove_tree(const std::filesystem::path& path, Durability) {
  // remove_all takes a link it meets for the entry it is: nothing outside the
  // tree is reached through one.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec ? ec.value() : 0;
}

Status RealFileIo::commit(const std::function<Status()>& commit) { return commit(); }

int RealFileIo::write_new_file_at(int dir_fd, const std::string& name, const std::filesystem::path&,
                                  std::string_view bytes, mode_t mode, Durability) {
  // O_EXCL fails at any entry there, a link included, without following it.
  return write_and_close(open_at_retrying(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode),
                         bytes);
}

int RealFileIo::flush_file_at(int dir_fd, const std::string& name, const std::filesystem::path&, Durability) {
  const int fd = open_at_retrying(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = flush_fd(fd);
  // Linux releases the descriptor even when close reports EINTR; never close twice.
  ::close(fd);
  return err;
}

int RealFileIo::create_new_folder_at(int dir_fd, const std::string& name, const std::filesystem::path&, mode_t mode,
                                     Durability) {
  return ::mkdirat(dir_fd, name.c_str(), mode) != 0 ? errno : 0;
}

int RealFileIo::rename_no_replace_at(int from_dir_fd, const std::string& from_name, const std::filesystem::path&,
                                     int to_dir_fd, const std::string& to_name, const std::filesystem::path&,
                                     Durability) {
  if (::renameat2(from_dir_fd, from_name.c_str(), to_dir_fd, to_name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // As rename_no_replace: a file system without RENAME_NOREPLACE.
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)
    return detail::rename_noreplace_fallback_at(from_dir_fd, from_name.c_str(), to_dir_fd, to_name.c_str());
  return err;
}

int RealFileIo::flush_open_folder(int folder_fd, const std::filesystem::path&, Durability) {
  return flush_folder_fd(folder_fd);
}

FileIo& unseamed_file_io() {
  static RealFileIo io;
  return io;
}

namespace detail {
int rename_noreplace_fallback(const char* from, const char* to) {
  return rename_noreplace_fallback_at(AT_FDCWD, from, AT_FDCWD, to);
}

int rename_noreplace_fallback_at(int from_dir_fd, const char* from, int to_dir_fd, const char* to) {
  struct stat st;
  if (::fstatat(from_dir_fd, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    // Folders cannot be hard-linked: check, then rename. The gap between the two
    // is a race only with someone creating the same target at the same moment.
    if (::fstatat(to_dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(from_dir_fd, from, to_dir_fd, to) == 0 ? 0 : errno;
  }
  // The link fails with EEXIST when the target exists; links themselves are moved, not followed.
  if (::linkat(from_dir_fd, from, to_dir_fd, to, 0) != 0) return errno;
  if (::unlinkat(from_dir_fd, from, 0) != 0) {
    const int err = errno;
    ::unlinkat(to_dir_fd, to, 0);  // undo, so the call changes nothing when it fails
    return err;
  }
  return 0;
}
}  // namespace detail

}  // namespace quillet
