#pragma once
// What a connector can leave where the program expects one of its files: a FIFO, a
// link to a file elsewhere, a second name of such a file, a folder. And a bounded wait on a
// call that could block opening such a FIFO, so that a test of it fails instead of
// hanging.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace quillet::test {

enum class PlacedKind { fifo, link_elsewhere, hard_link_elsewhere, dangling_link, folder };

inline const char* placed_kind_name(PlacedKind kind) {
  switch (kind) {
    case PlacedKind::fifo: return "FIFO";
    case PlacedKind::link_elsewhere: return "link to a file elsewhere";
    case PlacedKind::hard_link_elsewhere: return "second name of a file elsewhere";
    case PlacedKind::dangling_link: return "link to nothing";
    case PlacedKind::folder: return "folder";
  }
  return "?";
}

// Puts `kind` at `path` (its folder must exist). `elsewhere` is the outside file a
// link names; for the kinds that name an existing file it is written with
// `elsewhere_bytes` first. A folder holds a folder with a file, and links to
// `elsewhere` and to the folder holding `elsewhere`: whoever removes it must not
// follow them out. False when the system refused.
inline bool place(PlacedKind kind, const std::filesystem::path& path, const std::filesystem::path& elsewhere,
                  const std::string& elsewhere_bytes) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (kind == PlacedKind::link_elsewhere || kind == PlacedKind::hard_link_elsewhere || kind == PlacedKind::folder) {
    const int fd = ::open(elsewhere.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, elsewhere_bytes.data(), elsewhere_bytes.size()) ==
                         static_cast<ssize_t>(elsewhere_bytes.size());
    ::close(fd);
    if (!written) return false;
  }
  switch (kind) {
    case PlacedKind::fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case PlacedKind::link_elsewhere:
    case PlacedKind::dangling_link: return ::symlink(elsewhere.c_str(), path.c_str()) == 0;
    case PlacedKind::hard_link_elsewhere: return ::link(elsewhere.c_str(), path.c_str()) == 0;
    case PlacedKind::folder: {
      std::filesystem::create_directories(path / "inner", ec);
      const int fd = ::open((path / "inner" / "notes.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (ec || fd < 0) return false;
      ::close(fd);
      return ::symlink(elsewhere.c_str(), (path / "to-file").c_str()) == 0 &&
             ::symlink(elsewhere.parent_path().c_str(), (path / "inner" / "to-folder").c_str()) == 0;
    }
  }
  return false;
}

// A folder at `path` that its owner cannot remove: a read-only folder in it holds
// a file. Permission checks do not apply to root, so under root `tree` (a folder
// holding `path`, which the code under test writes in) is handed to "nobody", and
// that code runs in a child process that calls become_nobody first.
// unlock_folder makes it removable again. False when the system refused.
inline bool place_unremovable_folder(const std::filesystem::path& path, const std::filesystem::path& tree) {
  constexpr uid_t kNobody = 65534;
  std::error_code ec;
  std::filesystem::create_directories(path / "locked", ec);
  const int fd = ::open((path / "locked" / "kept").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (ec || fd < 0) return false;
  ::close(fd);
  if (::geteuid() == 0) {
    if (::chown(tree.c_str(), kNobody, kNobody) != 0) return false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree))
      if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return false;
  }
  return ::chmod((path / "locked").c_str(), 0500) == 0;
}
// In the child process of such a test: false when root could not drop its rights.
inline bool become_nobody() {
  constexpr uid_t kNobody = 65534;
  return ::geteuid() != 0 || (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
}
inline void unlock_folder(const std::filesystem::path& path) { ::chmod((path / "locked").c_str(), 0755); }

// Whether `path` now names a regular file of its own: not a link, not a FIFO, no
// second name.
inline bool is_own_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Runs `call` on a thread of its own and waits up to `bound` for it to return. A
// call still blocked then (opening the FIFO at `fifo` for writing, which waits for
// a reader) is let go by opening the FIFO for reading, so that the test goes on to
// fail rather than hang; the answer is then false.
inline bool returns_within(const std::function<void()>& call, const std::filesystem::path& fifo,
                           std::chrono::milliseconds bound) {
  std::future<void> running = std::async(std::launch::async, call);
  if (running.wait_for(bound) == std::future_status::ready) {
    running.get();
    return true;
  }
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  running.wait();
  if (reader >= 0) ::close(reader);
  return false;
}

}  // namespace quillet::test
