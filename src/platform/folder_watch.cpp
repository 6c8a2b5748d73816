/*
 * Watches a folder tree through inotify and reports changed paths to a handler from a background
 * thread. Since inotify covers single folders, folders_ maps each watch descriptor to its path,
 * and the reader extends or prunes that map as folders come and go. The caller's thread and the
 * reader both use the map, so mu_ guards it. Destruction wakes the reader through an eventfd and
 * joins it.
 */
#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

Result<std::unique_ptr<FolderWatch>> FolderWatch::create(Handler handler) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return fail(io_error_to_string(errno));
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return fail(io_error_to_string(errno));
  std::unique_ptr<FolderWatch> watch(new FolderWatch(std::move(inotify), std::move(wake), std::move(handler)));
  try {
    // The thread keeps a raw pointer to the heap object, which stays put while its unique_ptr is
    // moved out to the caller.
    watch->reader_ = std::thread([w = watch.get()] { w->read_loop(); });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return Result<std::unique_ptr<FolderWatch>>(std::move(watch));
}

FolderWatch::FolderWatch(UniqueFd inotify, UniqueFd wake, Handler handler)
    : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)) {}

FolderWatch::~FolderWatch() {
  if (reader_.joinable()) {
    const std::uint64_t one = 1;
    // A full counter still wakes the reader, so a failed write changes nothing.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    // The reader uses the descriptors, the map and the handler, so it must end before they are
    // destroyed. For the same reason the handler must not destroy the watch: the thread would be
    // joining itself.
    reader_.join();
  }
}

// With no list to fill, entries that already exist are watched but not reported.
Status FolderWatch::watch_recursive(const fs::path& root) { return add_tree(root, nullptr); }

Status FolderWatch::add_one(const fs::path& folder) {
  const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kChangeMask | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) return fail(path_error_text(folder, errno));
  std::lock_guard lock(mu_);
  // The same folder watched again (moved within the tree) keeps its descriptor.
  folders_[wd] = folder;
  return ok_status();
}

// The watch is set before the listing, so an entry created in between is still noticed, perhaps
// twice. With `found`, parents precede their contents: a new folder "n" holding "a/b.txt" adds n/a
// and then n/a/b.txt.
Status FolderWatch::add_tree(const fs::path& folder, std::vector<fs::path>* found) {
  QTRY(add_one(folder));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ok_status();  // gone again already: its parent reports that
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (found) found->push_back(path);
    std::error_code type_ec;
    // is_directory follows links, so the link test has to come first to keep the walk inside the
    // tree.
    if (!it->is_symlink(type_ec) && it->is_directory(type_ec)) {
      Status added = add_tree(path, found);
      // A folder removed between the listing and its watch is no failure.
      if (!added && fs::exists(fs::symlink_status(path, type_ec))) return added;
    }
  }
  return ok_status();
}

// An inotify watch follows a folder when it is moved, so without this its events would still be
// reported under the old path.
void FolderWatch::forget_tree(const fs::path& folder) {
  std::lock_guard lock(mu_);
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (path_within(it->second, folder)) {
      ::inotify_rm_watch(inotify_.get(), it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

void FolderWatch::read_loop() {
  alignas(struct inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before reading, so events still queued at shutdown are dropped.
    if (fds[1].revents) return;
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      // The descriptor is non-blocking; an empty queue ends this loop and returns to poll.
      if (n <= 0) break;
      handle_batch(buffer, static_cast<std::size_t>(n));
    }
  }
}

void FolderWatch::handle_batch(const char* data, std::size_t size) {
  std::vector<fs::path> paths;
  std::vector<std::string> errors;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event event;
    std::memcpy(&event, data + at, sizeof event);
    const char* name = data + at + sizeof(inotify_event);
    // `len` includes the name's zero padding. For "a.txt" it is 16, so with the 16-byte header the
    // next event starts 32 bytes on.
    at += sizeof(inotify_event) + event.len;
    // An overflow event carries no valid watch descriptor, so it must be handled before the
    // lookup.
    if (event.mask & IN_Q_OVERFLOW) {
      errors.push_back("inotify event queue overflowed; some changes were not reported");
      continue;
    }
    fs::path folder;
    {
      std::lock_guard lock(mu_);
      auto it = folders_.find(event.wd);
      // Events still queued for a forgotten folder end here, including the IN_IGNORED that
      // removing its watch produces.
      if (it == folders_.end()) continue;
      if (event.mask & IN_IGNORED) {
        folders_.erase(it);
        continue;
      }
      folder = it->second;
    }
    // An event about the watched folder itself has no name, and the folder's own path is reported.
    const fs::path path = event.len && name[0] ? folder / std::string(name) : folder;
    paths.push_back(path);
    if (!(event.mask & IN_ISDIR)) continue;
    if (event.mask & IN_MOVED_FROM) forget_tree(path);
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      // Files may have landed in the folder before its watch existed, so its present contents are
      // reported as changes too.
      if (Status added = add_tree(path, &paths); !added)
        errors.push_back("Cannot watch new folder: " + std::move(added).error());
    }
  }
  // Runs on the reader thread without mu_ held. One batch gives at most one notification of paths,
  // possibly with repeats, followed by one for each error.
  if (!paths.empty()) handler_(FolderWatchNotification{std::move(paths), std::nullopt});
  for (std::string& error : errors) handler_(FolderWatchNotification{{}, std::move(error)});
}

}  // namespace quillet::platform
