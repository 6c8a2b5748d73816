/*
 * Carries out file writes, copies and publishes in steps whose order makes them durable, and
 * reports a failure as an errno or a PathError. The synced writers pair a write step of the FileIo
 * seam with a flush step, and publish_file_synced adds a rename and a folder flush. The folder
 * helpers and the copy call the system directly. run_flushing_jobs spreads slow flushes over
 * threads and reports their completion in index order.
 */
#include "lib/fs_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/errors.h"

namespace quillet {

std::string PathError::text() const { return path_error_text(path, os_error); }

namespace {
// lstat looks at the entry itself, so a link to a folder is not a folder here; a failed lookup
// also counts as none.
bool folder_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

int remove_folder_at_name(const std::filesystem::path& path) {
  if (!folder_at(path)) return 0;
  // remove_all takes a link it meets for the entry it is: nothing outside the
  // folder is reached through one.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec ? ec.value() : 0;
}

std::string folder_in_the_way_text(const std::filesystem::path& path, int os_error, std::string otherwise) {
  return folder_at(path) ? path_error_text(path, os_error) : std::move(otherwise);
}

int write_file_synced(FileIo& io, Durability grade, const std::filesystem::path& path, std::string_view bytes,
                      mode_t mode) {
  if (int err = io.write_file(path, bytes, mode, grade)) return err;
  return io.flush_file(path, grade);
}

int write_new_file_synced(FileIo& io, Durability grade, const std::filesystem::path& path,
                          std::string_view bytes, mode_t mode) {
  if (int err = io.write_new_file(path, bytes, mode, grade)) return err;
  return io.flush_file(path, grade);
}

int write_new_file_synced_at(FileIo& io, Durability grade, int dir_fd, const std::string& name,
                             const std::filesystem::path& shown, std::string_view bytes, mode_t mode) {
  if (int err = io.write_new_file_at(dir_fd, name, shown, bytes, mode, grade)) return err;
  return io.flush_file_at(dir_fd, name, shown, grade);
}

// Null offsets make the kernel copy advance both descriptors' own positions, which lets the
// fallback loop continue without repeating or skipping bytes.
int copy_file_contents(int from_fd, int to_fd) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from_fd, nullptr, to_fd, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Across file systems (older kernels) or on ones without the call: plain reads
    // and writes from where the copy stands.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
    return errno;
  }
  std::vector<char> buffer(1024 * 1024);
  for (;;) {
    const ssize_t n = ::read(from_fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    std::size_t done = 0;
    // A write may take only part: if 600 of 1000 bytes go out, the next round sends the 400 from
    // offset 600.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(to_fd, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(w);
    }
  }
}

Result<void, PathError> publish_file_synced(FileIo& io, const std::filesystem::path& folder,
                                            std::string_view temp_name, std::string_view final_name,
                                            std::string_view bytes, mode_t mode) {
  constexpr Durability kGrade = Durability::journal;
  const std::filesystem::path temp = folder / temp_name;
  const std::filesystem::path target = folder / final_name;
  // The data must be on disk before the rename, or a power cut could leave the final name on
  // incomplete content. If only the folder flush fails, the new file already stands under its
  // final name.
  if (int err = write_file_synced(io, kGrade, temp, bytes, mode)) return PathError{temp, err};
  if (int err = io.rename(temp, target, kGrade)) return PathError{target, err};
  if (int err = io.flush_folder(folder, kGrade)) return PathError{folder, err};
  return {};
}

void run_flushing_jobs(std::size_t count, std::size_t lanes, const std::function<void(std::size_t)>& job,
                       const std::function<void(std::size_t)>& done) {
  // Handing out indices atomically gives each job to exactly one thread.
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
  // Three jobs on eight lanes start three threads, zero lanes count as one, and zero jobs start
  // none.
  const std::size_t wanted = std::min(count, std::max<std::size_t>(lanes, 1));
  threads.reserve(wanted);
  for (std::size_t t = 0; t < wanted; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than wanted still finish everything, since each keeps taking jobs until none
      // is left.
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
  // The threads use this function's locals by reference, so they must end before it returns.
  for (std::thread& t : threads) t.join();
}

}  // namespace quillet
