#include "lib/fs_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/errors.h"

namespace quillet {

int flush_folder(const std::filesystem::path& dir) {
  const char* name = dir.empty() ? "." : dir.c_str();
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      if (errno != EINVAL) err = errno;
      break;
    }
    // Linux releases the descriptor even when close reports EINTR; never close twice.
    ::close(fd);
  }
  return err;
}

namespace {

int flush_fd(int fd) {
  while (::fsync(fd) != 0) {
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

// Opens `path` for writing as an empty regular file (empty_placed_file); the
// descriptor, or -1 with errno set.
int open_emptied(const std::filesystem::path& path, mode_t mode) {
  for (int replacement = 0; replacement < kPlacedFileReplacements; ++replacement) {
    // Without O_TRUNC: nothing is cut before the descriptor shows what was opened.
    // O_NONBLOCK keeps a FIFO from waiting for a reader (ENXIO instead).
    int fd = open_retrying(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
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
      if (S_ISREG(st.st_mode) && st.st_nlink <= 1) {
        int err = 0;
        while (::ftruncate(fd, 0) != 0) {
          if (errno != EINTR) {
            err = errno;
            break;
          }
        }
        // The flag only mattered for the open; writes to the file block as usual.
        const int flags = err == 0 ? ::fcntl(fd, F_GETFL) : -1;
        if (err == 0 && (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) err = errno;
        if (err == 0) return fd;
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

// With `must_be_new`, an existing entry (a link included) is EEXIST and never opened.
int write_synced(const std::filesystem::path& path, std::string_view bytes, bool must_be_new, mode_t mode,
                 bool flush = true) {
  const int fd = must_be_new ? open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)
                             : open_emptied(path, mode);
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
  if (err == 0 && flush) err = flush_fd(fd);
  // Linux releases the descriptor even when close reports EINTR; never close twice.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

}  // namespace

int empty_placed_file(const std::filesystem::path& path, mode_t mode) {
  const int opened = open_emptied(path, mode);
  if (opened < 0) return errno;
  // Linux releases the descriptor even when close reports EINTR; never close twice.
  ::close(opened);
  return 0;
}

int write_file_synced(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_synced(path, bytes, false, mode);
}

int write_new_file_synced(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_synced(path, bytes, true, mode);
}

int write_file_unflushed(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_synced(path, bytes, false, mode, false);
}

int flush_file(const std::filesystem::path& path) {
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

std::string PathError::text() const { return path_error_text(path, os_error); }

Result<void, PathError> publish_file_synced(const std::filesystem::path& folder, std::string_view temp_name,
                                            std::string_view final_name, std::string_view bytes, mode_t mode) {
  const std::filesystem::path temp = folder / temp_name;
  const std::filesystem::path target = folder / final_name;
  if (int err = write_file_synced(temp, bytes, mode)) return PathError{temp, err};
  if (std::rename(temp.c_str(), target.c_str()) != 0) return PathError{target, errno};
  if (int err = flush_folder(folder)) return PathError{folder, err};
  return {};
}

void run_flushing_jobs(std::size_t count, std::size_t lanes, const std::function<void(std::size_t)>& job,
                       const std::function<void(std::size_t)>& done) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<char> finished(count, 0);
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      job(i);
      std::lock_guard lock(mu);
      finished[i] = 1;
      cv.notify_all();
    }
  };
  std::vector<std::thread> threads;
  const std::size_t wanted = std::min(count, std::max<std::size_t>(lanes, 1));
  threads.reserve(wanted);
  for (std::size_t t = 0; t < wanted; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (threads.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      job(i);
      if (done) done(i);
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return finished[i] != 0; });
    }
    if (done) done(i);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace quillet
