#include "lib/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/text.h"
#include "lib/uuid.h"

namespace quillet {
namespace {

constexpr ErrorCode kCode = err::settingsWrite;
// Every write here replaces a file whole; the folder flush after it is best effort.
constexpr Durability kGrade = Durability::replace;

std::atomic<std::uint64_t> g_write_counter{0};

thread_local DeferredFolderFlushes* t_deferred_flushes = nullptr;

}  // namespace

DeferredFolderFlushes::DeferredFolderFlushes(FileIo& io) : io_(io) {
  if (t_deferred_flushes != nullptr) return;
  t_deferred_flushes = this;
  active_ = true;
}

void DeferredFolderFlushes::finish() {
  if (!active_) return;
  active_ = false;
  t_deferred_flushes = nullptr;
  for (const std::filesystem::path& folder : folders_) (void)io_.flush_folder(folder, kGrade);
  folders_.clear();
}

bool DeferredFolderFlushes::defer(const std::filesystem::path& folder) {
  DeferredFolderFlushes* active = t_deferred_flushes;
  if (active == nullptr) return false;
  if (std::find(active->folders_.begin(), active->folders_.end(), folder) == active->folders_.end())
    active->folders_.push_back(folder);
  return true;
}

std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target, long pid,
                                             unsigned long long counter) {
  std::string name = target.filename().string();
  name += '.';
  name += std::to_string(pid);
  name += '.';
  name += std::to_string(counter);
  name += ".tmp";
  return target.parent_path() / name;
}

namespace {

// A name of the temporary naming split into its target's name and its writer's id.
struct TempName {
  std::string_view target;
  long pid = 0;
};

std::optional<TempName> parse_temp_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!file_name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = file_name.substr(0, file_name.size() - kSuffix.size());
  // The two numbers after the last two dots, read from the end.
  auto take_number = [&rest]() -> std::optional<std::string_view> {
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = rest.substr(dot + 1);
    if (digits.empty() || digits.size() > 20 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    rest = rest.substr(0, dot);
    return digits;
  };
  if (!take_number()) return std::nullopt;
  const std::optional<std::string_view> pid = take_number();
  if (!pid || rest.empty() || pid->size() > 10) return std::nullopt;
  long value = 0;
  for (char c : *pid) value = value * 10 + (c - '0');
  return TempName{rest, value};
}

// Whether a process with this id may still be writing. An id that no process can
// have (0 would name this process's group) is not judged: it stays.
bool writer_may_be_alive(long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
  if (pid == static_cast<long>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

std::optional<long> atomic_write_temp_pid(std::string_view file_name) {
  const std::optional<TempName> parsed = parse_temp_name(file_name);
  if (!parsed) return std::nullopt;
  return parsed->pid;
}

std::optional<std::string_view> stale_atomic_write_temp_target(std::string_view file_name) {
  const std::optional<TempName> parsed = parse_temp_name(file_name);
  if (!parsed || writer_may_be_alive(parsed->pid)) return std::nullopt;
  return parsed->target;
}

void StaleTempSweep::clear(FileIo& io, const std::filesystem::path& target) {
  const std::string name = target.filename().native();
  clear_matching(io, target.parent_path(), [&name](std::string_view candidate) { return candidate == name; });
}

void StaleTempSweep::clear_matching(FileIo& io, const std::filesystem::path& folder,
                                    const std::function<bool(std::string_view)>& is_target) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = folders_.try_emplace(folder);
  std::vector<Leftover>& leftovers = it->second;
  if (fresh) {
    // One pass over the folder; only the names of the naming are looked at further.
    std::error_code ec;
    std::filesystem::directory_iterator entries(folder.empty() ? std::filesystem::path(".") : folder, ec);
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
      const std::string name = entries->path().filename().native();
      const std::optional<std::string_view> target = stale_atomic_write_temp_target(name);
      if (!target) continue;
      std::error_code type_ec;
      if (entries->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
      leftovers.push_back({std::string(*target), name});
    }
  }
  std::erase_if(leftovers, [&](const Leftover& leftover) {
    if (!is_target(leftover.target)) return false;
    (void)io.remove(folder / leftover.name, kGrade);
    return true;
  });
}

std::filesystem::path next_atomic_write_temp_path(const std::filesystem::path& target) {
  const std::uint64_t counter = g_write_counter.fetch_add(1, std::memory_order_relaxed);
  return atomic_write_temp_path(target, static_cast<long>(::getpid()), counter);
}

Status write_file_atomic(FileIo& io, const std::filesystem::path& target, std::string_view content,
                         mode_t mode) {
  return write_file_atomic(io, target, content, next_atomic_write_temp_path(target).filename().native(), kCode, mode);
}

Status write_file_atomic(FileIo& io, const std::filesystem::path& target, std::string_view content,
                         std::string_view temp_name, ErrorCode code, mode_t mode, FolderAtName folder) {
  auto failed = write_file_atomic_steps(io, target, content, temp_name, mode, folder);
  if (!failed) return ok_status();
  if (folder == FolderAtName::refuse) return Error{coded_error_io(code, failed->os_error)};
  const std::filesystem::path at = atomic_write_failed_path(target, temp_name, failed->step);
  return Error{coded_error(code, folder_in_the_way_text(at, failed->os_error, io_error_to_string(failed->os_error)))};
}

std::filesystem::path atomic_write_failed_path(const std::filesystem::path& target, std::string_view temp_name,
                                               AtomicWriteStep step) {
  return step == AtomicWriteStep::write ? target.parent_path() / temp_name : target;
}

std::optional<AtomicWriteFailure> write_file_atomic_steps(FileIo& io, const std::filesystem::path& target,
                                                          std::string_view content, std::string_view temp_name,
                                                          mode_t mode, FolderAtName folder) {
  const std::filesystem::path temp = target.parent_path() / temp_name;
  const bool clear = folder == FolderAtName::remove;

  auto fail_and_remove = [&](AtomicWriteStep step, int err) {
    (void)io.remove(temp, kGrade);
    return AtomicWriteFailure{step, err};
  };
  // Nothing is written yet when a folder at the temporary name stays.
  if (int err = clear ? remove_folder_at_name(temp) : 0) return AtomicWriteFailure{AtomicWriteStep::write, err};
  if (int err = write_file_synced(io, kGrade, temp, content, mode))
    return fail_and_remove(AtomicWriteStep::write, err);

  if (int err = clear ? remove_folder_at_name(target) : 0) return fail_and_remove(AtomicWriteStep::rename, err);
  if (int err = io.rename(temp, target, kGrade)) return fail_and_remove(AtomicWriteStep::rename, err);

  // Makes the rename itself durable. Best effort: by now the target already has its
  // new content, and a write reported as failed must leave the old one, so a folder
  // that cannot be opened or flushed (no read permission, an I/O error) does not
  // turn the completed write into a failure.
  if (!DeferredFolderFlushes::defer(target.parent_path())) (void)io.flush_folder(target.parent_path(), kGrade);
  return std::nullopt;
}

std::optional<AtomicWriteFailure> stage_file_atomic(FileIo& io, const std::filesystem::path& temp,
                                                    std::string_view content, mode_t mode) {
  if (int err = io.write_file(temp, content, mode, kGrade)) {
    (void)io.remove(temp, kGrade);
    return AtomicWriteFailure{AtomicWriteStep::write, err};
  }
  return std::nullopt;
}

std::optional<AtomicWriteFailure> publish_staged_file(FileIo& io, const std::filesystem::path& temp,
                                                      const std::filesystem::path& target) {
  std::optional<AtomicWriteFailure> failed;
  if (int err = io.flush_file(temp, kGrade)) {
    failed = AtomicWriteFailure{AtomicWriteStep::write, err};
  } else if (int err = io.rename(temp, target, kGrade)) {
    failed = AtomicWriteFailure{AtomicWriteStep::rename, err};
  }
  if (failed) (void)io.remove(temp, kGrade);
  return failed;
}

std::string atomic_replace_temp_name(const std::filesystem::path& target) {
  std::string name = target.filename().native();
  if (name.empty() || !is_valid_utf8(name)) name = "asset.ims-props";
  return "." + name + ".vantorel." + new_uuid_v4() + ".tmp";
}

Status atomic_replace_error(FileIo& io, const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (int err = io.rename(temp, target, kGrade))
    return Error{path_to_text(target) + ": atomic replace failed: " + io_error_to_string(err)};
  (void)io.flush_folder(target.parent_path(), kGrade);  // best effort, as above
  return ok_status();
}

Status replace_file_atomically(FileIo& io, const std::filesystem::path& target, std::string_view content) {
  const std::filesystem::path parent = target.parent_path();
  if (parent.empty()) return Error{path_to_text(target) + ": missing parent directory"};
  if (std::error_code ec = io.create_folders(parent, kGrade)) return Error{path_error_text(parent, ec)};
  const std::filesystem::path temp = parent / atomic_replace_temp_name(target);
  if (int err = write_file_synced(io, kGrade, temp, content, 0666)) {
    (void)io.remove(temp, kGrade);
    return Error{path_error_text(temp, err)};
  }
  Status moved = atomic_replace_error(io, temp, target);
  if (!moved) (void)io.remove(temp, kGrade);
  return moved;
}

}  // namespace quillet
