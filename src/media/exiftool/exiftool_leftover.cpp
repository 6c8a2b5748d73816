#include "media/exiftool/exiftool_leftover.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <tuple>
#include <utility>

#include "lib/errors.h"
#include "lib/read_file.h"
#include "lib/runtime.h"
#include "platform/folder_walk.h"
#include "platform/open_files.h"
#include "platform/owned_children.h"
#include "platform/unique_fd.h"

namespace quillet::media::exiftool {

namespace fs = std::filesystem;

// One folder as a write holds it: locked, or why it could not be.
struct ExifToolWriteLock::Folder {
  platform::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  int lock_error = 0;  // 0 while locked; else why the folder is not
};

namespace {

using Folder = ExifToolWriteLock::Folder;

// The folders this thread holds locked, so that a write's rollback holds them again
// instead of opening them a second time.
thread_local std::vector<std::weak_ptr<Folder>> held_by_this_thread;

std::shared_ptr<Folder> folder_held_by_this_thread(dev_t device, ino_t inode) {
  std::erase_if(held_by_this_thread, [](const std::weak_ptr<Folder>& f) { return f.expired(); });
  for (const std::weak_ptr<Folder>& weak : held_by_this_thread)
    if (std::shared_ptr<Folder> f = weak.lock(); f && f->lock_error == 0 && f->device == device && f->inode == inode)
      return f;
  return nullptr;
}

// Waits for the folder's lock, a little longer after each refusal; 0 once held, a
// stop's ECANCELED, or the errno of a folder that cannot be locked.
int wait_for_folder_lock(int folder_fd, std::stop_token stop) {
  std::chrono::milliseconds pause{1};
  for (;;) {
    const int error = platform::lock_folder(folder_fd, false);
    if (error != EWOULDBLOCK) return error;
    if (!cancellable_sleep(stop, pause)) return ECANCELED;
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::string written_folder_of(const std::string& full_path) {
  const fs::path folder = fs::path(full_path).parent_path();
  return folder.empty() ? std::string(".") : folder.native();
}

using FolderIdentity = std::pair<dev_t, ino_t>;

std::optional<FolderIdentity> folder_identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FolderIdentity{st.st_dev, st.st_ino};
}

// The file's folder and the folders above it, by identity: what an ExifTool told
// to work on a folder (recursively, perhaps) may reach the file through.
struct LeftoverFolderReach {
  FolderIdentity folder;
  std::vector<FolderIdentity> above_or_at;
};

std::optional<LeftoverFolderReach> leftover_reach_of(const std::string& folder) {
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  LeftoverFolderReach reach;
  const std::optional<FolderIdentity> self = folder_identity_of(real);
  if (!self) return std::nullopt;
  reach.folder = *self;
  for (fs::path p = real;; p = p.parent_path()) {
    if (const std::optional<FolderIdentity> id = folder_identity_of(p)) reach.above_or_at.push_back(*id);
    if (p == p.parent_path()) break;
  }
  return reach;
}

bool runs_exiftool(const platform::ProcessLook& look) {
  if (look.name == "exiftool") return true;
  // ExifTool run by Perl by hand ("perl /usr/bin/exiftool ..."), or by a wrapper.
  if (!look.executable.filename().native().starts_with("perl")) return false;
  return std::any_of(look.arguments.begin() + std::min<std::size_t>(1, look.arguments.size()), look.arguments.end(),
                     [](const std::string& a) { return a.find("exiftool") != std::string::npos; });
}

constexpr std::size_t kArgumentFileBound = 16u << 20;
constexpr int kArgumentFileDepth = 8;

// Whether an ExifTool given `arguments`, in the working folder `base`, may be
// writing a file of the folder that `reach` describes: an argument naming that
// folder or one above it, or anything in it; an argument file that cannot be read
// as a file (standard input, a pipe, a missing or huge one) may name anything.
bool may_reach_folder(const std::vector<std::string>& arguments, std::size_t first, const fs::path& base,
               const LeftoverFolderReach& reach, int depth) {
  for (std::size_t i = first; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "-@") {
      if (++i >= arguments.size()) return false;
      if (depth >= kArgumentFileDepth || arguments[i] == "-") return true;
      const fs::path file = fs::path(arguments[i]).is_absolute() ? fs::path(arguments[i]) : base / arguments[i];
      std::string text;
      if (read_file_prefix(file, kArgumentFileBound + 1, text, PrefixReadRule::regular_file) != 0 ||
          text.size() > kArgumentFileBound)
        return true;
      // One argument a line, white space around it and comment lines left out, as
      // ExifTool reads them.
      std::vector<std::string> lines;
      for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        const auto begin = line.find_first_not_of(" \t\r");
        line = begin == std::string::npos ? std::string() : line.substr(begin, line.find_last_not_of(" \t\r") - begin + 1);
        if (!line.empty() && line[0] != '#') lines.push_back(std::move(line));
        at = end + 1;
      }
      if (may_reach_folder(lines, 0, base, reach, depth + 1)) return true;
      continue;
    }
    if (arg.empty() || arg[0] == '-') continue;
    // Only what names something on disk can lead to the folder; an option's value
    // ("UTF8", a tag expression) names nothing.
    const fs::path path = fs::path(arg).is_absolute() ? fs::path(arg) : base / arg;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (std::find(reach.above_or_at.begin(), reach.above_or_at.end(), FolderIdentity{st.st_dev, st.st_ino}) !=
          reach.above_or_at.end())
        return true;
    } else if (folder_identity_of(path.parent_path()) == reach.folder) {
      return true;
    }
  }
  return false;
}

// The ExifTools of this user that no live run of the program owns and that may be
// writing a file of `folder`; every such ExifTool when the folder cannot be told.
std::vector<pid_t> exiftools_the_lock_does_not_cover(const std::string& folder) {
  const std::optional<LeftoverFolderReach> reach = leftover_reach_of(folder);
  std::vector<pid_t> pids;
  for (const platform::ProcessLook& look : platform::processes_of_no_live_run(runs_exiftool)) {
    const fs::path base = "/proc/" + std::to_string(look.pid) + "/cwd";
    if (!reach || may_reach_folder(look.arguments, 1, base, *reach, 0)) pids.push_back(look.pid);
  }
  return pids;
}

std::string leftover_pid_list(const std::vector<pid_t>& pids) {
  std::string text = pids.size() > 1 ? "es " : " ";
  for (std::size_t i = 0; i < pids.size(); ++i) text.append(i ? ", " : "").append(std::to_string(pids[i]));
  return text;
}

}  // namespace

std::string exiftool_leftover_path(std::string_view full_path) {
  return std::string(full_path) + "_exiftool_tmp";
}

Result<ExifToolWriteLock> ExifToolWriteLock::take(const std::vector<std::string>& files, std::stop_token stop) {
  ExifToolWriteLock lock;
  std::vector<std::shared_ptr<Folder>> to_lock;
  for (const std::string& file : files) {
    const std::string path = written_folder_of(file);
    if (std::any_of(lock.folders_.begin(), lock.folders_.end(), [&](const auto& f) { return f.first == path; }))
      continue;
    auto folder = std::make_shared<Folder>();
    folder->fd = platform::open_folder(path);
    struct stat st {};
    if (!folder->fd || ::fstat(folder->fd.get(), &st) != 0) {
      folder->lock_error = errno;
      folder->fd.reset();
      lock.folders_.emplace_back(path, std::move(folder));
      continue;
    }
    folder->device = st.st_dev;
    folder->inode = st.st_ino;
    if (std::shared_ptr<Folder> held = folder_held_by_this_thread(st.st_dev, st.st_ino)) {
      lock.folders_.emplace_back(path, std::move(held));
      continue;
    }
    // Another spelling of a folder met already is that folder.
    const auto same = std::find_if(to_lock.begin(), to_lock.end(), [&](const std::shared_ptr<Folder>& f) {
      return f->device == st.st_dev && f->inode == st.st_ino;
    });
    if (same != to_lock.end()) {
      lock.folders_.emplace_back(path, *same);
      continue;
    }
    to_lock.push_back(folder);
    lock.folders_.emplace_back(path, std::move(folder));
  }
  std::sort(to_lock.begin(), to_lock.end(), [](const std::shared_ptr<Folder>& a, const std::shared_ptr<Folder>& b) {
    return std::tie(a->device, a->inode) < std::tie(b->device, b->inode);
  });
  for (const std::shared_ptr<Folder>& folder : to_lock) {
    folder->lock_error = wait_for_folder_lock(folder->fd.get(), stop);
    if (folder->lock_error == ECANCELED) return fail_code_only(err::automationPreparationCancelled);
    if (folder->lock_error != 0) folder->fd.reset();
    held_by_this_thread.push_back(folder);
  }
  return lock;
}

ExifToolWriteLock::ExifToolWriteLock(ExifToolWriteLock&&) noexcept = default;
ExifToolWriteLock& ExifToolWriteLock::operator=(ExifToolWriteLock&&) noexcept = default;
ExifToolWriteLock::~ExifToolWriteLock() = default;

Result<std::optional<std::string>> ExifToolWriteLock::clear_leftover(const std::string& full_path) const {
  const std::string leftover = exiftool_leftover_path(full_path);
  struct stat st {};
  if (::lstat(leftover.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(path_error_text(leftover, errno));
  }
  const std::string in_the_way = leftover + ": ExifTool's temporary file is in the way of writing " + full_path;
  const auto stays = [&](std::string why) { return std::optional<std::string>(in_the_way + why); };
  if (!S_ISREG(st.st_mode)) return stays(" and is not a regular file");
  if (st.st_uid != ::geteuid()) return stays("; it belongs to another user, whose ExifTool may still be writing");
  // The scans below look only at descriptors opened through a name like this one
  // (so that they never follow one into a hung network mount): a holder that
  // opened the file through another of its names goes unseen.
  if (st.st_nlink > 1)
    return stays("; it has another name (a hard link), through which a process may hold it open");
  struct stat file {};
  if (::stat(full_path.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
    return stays("; the file itself is gone, and this may be all that is left of it");
  const std::string folder_path = written_folder_of(full_path);
  const auto folder = std::find_if(folders_.begin(), folders_.end(), [&](const auto& f) { return f.first == folder_path; });
  if (folder == folders_.end()) return fail(in_the_way + "; its folder is not locked for the write");
  if (folder->second->lock_error != 0)
    return stays("; its folder cannot be locked against the program's other writers: " +
                 io_error_to_string(folder->second->lock_error));
  Result<std::vector<pid_t>> holders = platform::processes_holding_file(leftover);
  if (!holders) return fail(in_the_way + "; whether a process holds it open is unknown: " + holders.error());
  if (!holders->empty())
    return stays("; it is held open by process" + leftover_pid_list(*holders) +
                 " (another ExifTool may be writing the file): try again when it has finished");
  if (const std::vector<pid_t> writers = exiftools_the_lock_does_not_cover(folder_path); !writers.empty())
    return stays("; ExifTool runs as process" + leftover_pid_list(writers) +
                 " outside this program's writes (another ExifTool may be writing the file): try again when it has "
                 "finished");
  // Not a durable step of the change: a cut that loses the removal leaves the
  // leftover for the next write of the file to remove.
  if (::unlink(leftover.c_str()) != 0 && errno != ENOENT)
    return fail(in_the_way + "; it cannot be removed: " + io_error_to_string(errno));
  std::fprintf(stderr, "Removed ExifTool's leftover temporary file %s: no process holds it open\n", leftover.c_str());
  return std::optional<std::string>();
}

}  // namespace quillet::media::exiftool
