/*
 * Replaces files whole through temporary siblings, and sweeps up the temporaries that dead writers
 * left. A write goes to a temporary in the target's folder, is flushed, then renamed over the
 * target; the folder flush that follows happens at once or is handed to the thread's active
 * deferral. Temporary names carry the writer's process id, and the parsers here take them apart
 * again, so the functions that build names and those that read them must change together. The
 * sweep lists a folder once, keeps the leftovers by target name, and removes them as their targets
 * come up.
 */
#include "lib/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/temp_names.h"
#include "lib/text.h"
#include "lib/uuid.h"

namespace quillet {
namespace {

constexpr ErrorCode kCode = err::settingsWrite;
// Every write here replaces a file whole; the folder flush after it is best effort.
constexpr Durability kGrade = Durability::replace;

std::atomic<std::uint64_t> g_write_counter{0};

// The outermost deferral of this thread, or null. It is a plain pointer to an object owned
// elsewhere, so finish() must run on the thread that constructed the object: it resets the pointer
// of the calling thread.
thread_local DeferredFolderFlushes* t_deferred_flushes = nullptr;

}  // namespace

DeferredFolderFlushes::DeferredFolderFlushes(FileIo& io) : io_(io) {
  // A nested deferral stays inactive, so its finish() returns early and does not end the outer
  // one.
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
  // Each folder is kept once: ten files written into one folder cost one flush at the end.
  if (std::find(active->folders_.begin(), active->folders_.end(), folder) == active->folders_.end())
    active->folders_.push_back(folder);
  return true;
}

// For "/a/photo.jpg", pid 412 and counter 7 this gives "/a/photo.jpg.412.7.tmp". parse_temp_name
// reads the same order back.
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

// Read from the end because the target's name may itself hold dots: "a.b.jpg.412.7.tmp" gives up
// 7, then 412, and leaves "a.b.jpg". The target in the result is a view into `file_name` and must
// not outlive it.
std::optional<TempName> parse_temp_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!file_name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = file_name.substr(0, file_name.size() - kSuffix.size());
  // The two numbers after the last two dots, read from the end.
  auto take_digits = [&rest]() -> std::string_view {
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view digits = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
    return digits;
  };
  if (!spelled_number(take_digits(), std::numeric_limits<std::uint64_t>::max())) return std::nullopt;
  const std::optional<long> pid = spelled_writer_pid(take_digits());
  // ".412.7.tmp" has both numbers but no name before them, so it is not taken as a temporary.
  if (!pid || rest.empty()) return std::nullopt;
  return TempName{rest, *pid};
}

// The prefixes of the fixed-prefix namings, and what ends the name of a file
// restored by a recovery, and of an atomic replace's, before its UUID.
constexpr std::string_view kCopyStagingPrefix = ".quillet-copy-";
constexpr std::string_view kRecoveryRestoreInfix = ".vantorel-recovery-";
constexpr std::string_view kAtomicReplaceInfix = ".vantorel.";
// 32 hexadecimal digits and 4 hyphens.
constexpr std::size_t kUuidLength = 36;

// The UUID comes before the pid, the order that fixed_prefix_temp_pid undoes from the end.
std::string with_uuid_and_pid(std::string lead) {
  lead += new_uuid_v4();
  lead += '.';
  lead += std::to_string(static_cast<long>(::getpid()));
  lead += ".tmp";
  return lead;
}

}  // namespace

std::optional<long> atomic_write_temp_pid(std::string_view file_name) {
  const std::optional<TempName> parsed = parse_temp_name(file_name);
  if (!parsed) return std::nullopt;
  return parsed->pid;
}

// The view returned points into `file_name`, not into a copy.
std::optional<std::string_view> stale_atomic_write_temp_target(std::string_view file_name) {
  const std::optional<TempName> parsed = parse_temp_name(file_name);
  if (!parsed || writer_may_be_alive(parsed->pid)) return std::nullopt;
  return parsed->target;
}

std::string copy_staging_temp_name() { return with_uuid_and_pid(std::string(kCopyStagingPrefix)); }

std::string recovery_restore_temp_name(const std::filesystem::path& original) {
  std::string name = original.filename().native();
  if (name.empty() || !is_valid_utf8(name)) name = "asset";
  return with_uuid_and_pid("." + name + std::string(kRecoveryRestoreInfix));
}

std::optional<long> fixed_prefix_temp_pid(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!file_name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = file_name.substr(0, file_name.size() - kSuffix.size());
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::optional<long> pid = spelled_writer_pid(rest.substr(dot + 1));
  rest = rest.substr(0, dot);
  // The UUID is cut off by its length: for ".quillet-copy-<uuid>.412.tmp" the pid goes first, then
  // the last 36 characters, which leaves ".quillet-copy-" to compare. The size check keeps the
  // subtraction from wrapping round on a short name.
  if (!pid || rest.size() < kUuidLength || !is_lower_case_uuid(rest.substr(rest.size() - kUuidLength)))
    return std::nullopt;
  const std::string_view lead = rest.substr(0, rest.size() - kUuidLength);
  if (lead == kCopyStagingPrefix) return pid;
  // "." and a file name (not empty) before the infix.
  for (const std::string_view infix : {kRecoveryRestoreInfix, kAtomicReplaceInfix})
    if (lead.size() > infix.size() + 1 && lead.front() == '.' && lead.ends_with(infix)) return pid;
  return std::nullopt;
}

namespace {

// What killed writers left in a folder, from one pass over it (regular files only):
// the temporaries of the fixed-prefix namings, and those of the atomic write naming
// with the file name each was written for.
struct StaleTemps {
  std::vector<std::string> fixed_prefix;
  std::vector<std::pair<std::string, std::string>> atomic_write;  // target, name
};

StaleTemps list_stale_temps(const std::filesystem::path& folder) {
  StaleTemps found;
  std::error_code ec;
  // An empty folder path is what parent_path() gives for a bare file name, and stands for the
  // current directory. With `ec` passed in, a folder that cannot be opened does not throw but ends
  // the loop before its first turn; an error later on keeps what was found so far.
  std::filesystem::directory_iterator entries(folder.empty() ? std::filesystem::path(".") : folder, ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    std::string name = entries->path().filename().native();
    const std::optional<TempName> atomic_write = parse_temp_name(name);
    // The fixed-prefix namings are tried when the name does not parse as an atomic write's.
    const std::optional<long> pid = atomic_write ? std::optional<long>(atomic_write->pid) : fixed_prefix_temp_pid(name);
    if (!pid) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link is judged as a link and not by the file it points
    // to.
    if (::lstat(entries->path().c_str(), &st) != 0 || !is_dead_writers_file(*pid, st)) continue;
    // The parsed target is a view into `name`, so it is copied to a string of its own. That copy
    // is made before emplace_back runs, and `name` is moved from inside it.
    if (atomic_write)
      found.atomic_write.emplace_back(std::string(atomic_write->target), std::move(name));
    else
      found.fixed_prefix.push_back(std::move(name));
  }
  return found;
}

}  // namespace

void remove_stale_fixed_prefix_temps(FileIo& io, const std::filesystem::path& folder) {
  for (const std::string& name : list_stale_temps(folder).fixed_prefix) (void)io.remove(folder / name, kGrade);
}

void StaleTempSweep::clear(FileIo& io, const std::filesystem::path& target) {
  const std::string name = target.filename().native();
  clear_matching(io, target.parent_path(), [&name](std::string_view candidate) { return candidate == name; });
}

// `is_target` is called with the mutex held, so it must not call back into the same sweep, which
// would lock a mutex that is not recursive.
void StaleTempSweep::clear_matching(FileIo& io, const std::filesystem::path& folder,
                                    const std::function<bool(std::string_view)>& is_target) {
  // Held across the listing and the removals: a second thread that comes with the same folder
  // waits until the leftovers are filled in, and does not find the entry still empty.
  std::lock_guard lock(mu_);
  // `fresh` is true the first time a folder is seen, even if nothing is then found in it, so an
  // empty list also counts as listed.
  auto [it, fresh] = folders_.try_emplace(folder);
  std::vector<Leftover>& leftovers = it->second;
  if (fresh) {
    // One pass over the folder. The fixed-prefix temporaries belong to no target
    // and go at once.
    StaleTemps found = list_stale_temps(folder);
    for (const std::string& name : found.fixed_prefix) (void)io.remove(folder / name, kGrade);
    for (auto& [target, name] : found.atomic_write) leftovers.push_back({std::move(target), std::move(name)});
  }
  // A matching leftover is dropped from the list whether or not its removal worked, so it is not
  // tried a second time.
  std::erase_if(leftovers, [&](const Leftover& leftover) {
    if (!is_target(leftover.target)) return false;
    (void)io.remove(folder / leftover.name, kGrade);
    return true;
  });
}

std::filesystem::path next_atomic_write_temp_path(const std::filesystem::path& target) {
  // Relaxed order is enough: fetch_add still gives each caller a different value, and no other
  // data is published through the counter.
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
  // Without folder removal the detail is the system's text alone; otherwise the path of the failed
  // step is worked out and named as well.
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
  // A sibling of the target, because a rename replaces a file in one step only within one file
  // system.
  const std::filesystem::path temp = target.parent_path() / temp_name;
  const bool clear = folder == FolderAtName::remove;

  // The outcome of the removal is ignored, so the caller gets the error of the step that failed
  // and not one from the cleanup.
  auto fail_and_remove = [&](AtomicWriteStep step, int err) {
    (void)io.remove(temp, kGrade);
    return AtomicWriteFailure{step, err};
  };
  // Nothing is written yet when a folder at the temporary name stays.
  if (int err = clear ? remove_folder_at_name(temp) : 0) return AtomicWriteFailure{AtomicWriteStep::write, err};
  // The content is flushed before the rename. The other way round, a power cut could leave the
  // target's name on content that never reached the disk.
  if (int err = write_file_synced(io, kGrade, temp, content, mode))
    return fail_and_remove(AtomicWriteStep::write, err);

  // A folder at the target's name goes only after the new content is written, so a failed write
  // leaves it in place.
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
  // No flush here: the content may not be on the disk until publish_staged_file has flushed it.
  if (int err = io.write_file(temp, content, mode, kGrade)) {
    (void)io.remove(temp, kGrade);
    return AtomicWriteFailure{AtomicWriteStep::write, err};
  }
  return std::nullopt;
}

std::optional<AtomicWriteFailure> publish_staged_file(FileIo& io, const std::filesystem::path& temp,
                                                      const std::filesystem::path& target) {
  std::optional<AtomicWriteFailure> failed;
  // A failed flush skips the rename, so the target keeps its old content.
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
  return with_uuid_and_pid("." + name + std::string(kAtomicReplaceInfix));
}

// Leaves `temp` in place when the rename fails; removing it is up to the caller, as
// replace_file_atomically does.
Status atomic_replace_error(FileIo& io, const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (int err = io.rename(temp, target, kGrade))
    return Error{path_to_text(target) + ": atomic replace failed: " + io_error_to_string(err)};
  (void)io.flush_folder(target.parent_path(), kGrade);  // best effort, as above
  return ok_status();
}

Status replace_file_atomically(FileIo& io, const std::filesystem::path& target, std::string_view content,
                               mode_t mode) {
  const std::filesystem::path parent = target.parent_path();
  // A bare name such as "photo.jpg" has no parent and is refused before anything is created.
  if (parent.empty()) return Error{path_to_text(target) + ": missing parent directory"};
  // The folders must exist before the temporary is written, since it is placed in the target's own
  // folder.
  if (std::error_code ec = io.create_folders(parent, kGrade)) return Error{path_error_text(parent, ec)};
  const std::filesystem::path temp = parent / atomic_replace_temp_name(target);
  if (int err = write_file_synced(io, kGrade, temp, content, mode)) {
    (void)io.remove(temp, kGrade);
    return Error{path_error_text(temp, err)};
  }
  Status moved = atomic_replace_error(io, temp, target);
  if (!moved) (void)io.remove(temp, kGrade);
  return moved;
}

}  // namespace quillet
